// Which reparse points are links: the ones that stand for another name;
// and the text of a link as the layers above read a link's text.
#pragma once

#include <string>
#include <windows.h>

// True for a reparse point whose tag is a name surrogate (a symbolic link,
// a junction or mount point, a WSL link): it leads to another name, and is
// never read, matched or written as a generation. Other reparse points
// (OneDrive placeholders, deduplicated and WOF-compressed files) are the
// files whose data they hold.
inline bool is_link(DWORD attributes, DWORD reparse_tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT ||
            IsReparseTagNameSurrogate(reparse_tag));
}

// The name a symbolic link or a junction leads to, from its substitute
// name: a relative one as it is (relative to the link's folder); an
// absolute one in the form the file functions take, "\??\C:\x" as
// "C:\x", "\??\UNC\server\share" as "\\server\share", a volume's
// "\??\Volume{...}\" as "\\?\Volume{...}\".
std::string link_text(const std::wstring& substitute_name, bool relative);
