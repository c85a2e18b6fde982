// The build this program is: its version ("1.8.0", or a snapshot's
// "1.8.0+git20261218093000.0123456789ab") and the commit it was built from.
// Defined in the build tree's version.cpp, which every build writes afresh
// when, and only when, they change.
#pragma once

extern const char zorvid_version[];
extern const char zorvid_revision[];
