// What the Windows console's code decides by, for its tests.
#pragma once

// Whether anyone can see a console of a process in the session `session`:
// not in session 0, where services run and the tasks that Task Scheduler
// runs whether the user is logged on or not, which has no interactive
// desktop (session 0 isolation, since Windows Vista).
bool console_is_seen_in(unsigned long session);
