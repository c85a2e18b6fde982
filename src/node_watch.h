// Following the FPGA node's path without looking at it every poll: the
// kernel's file-change events on the node's directory (inotify) say when
// something there was made, removed, renamed or had its owner or mode
// changed, and they are read only when they come, in the call that sleeps
// between polls. With nothing happening, a poll makes no call for them.
#pragma once

#include <cstddef>
#include <cstdint>

// Starts watching the directory of path. False when there are no events to
// go by (no inotify, the directory not there): node_watch_take_change then
// says "look" at every poll, as it does while the path is a symbolic link,
// whose target's directory is not the one watched.
bool node_watch_open(const char* path);
void node_watch_close();

// Sleeps us microseconds, or less when a signal cuts it short; events that
// come meanwhile are read and noted, and the sleep goes on to its end, or,
// with until_change, ends at the first that may concern the node. Zero
// after the sleep; non-zero when a signal cut it short.
int node_watch_sleep(std::uint32_t us, bool until_change = false);

// Whether the events tell all that happens at the path: a watch is set on
// its directory (set again here if its directory went and is back) and the
// path is no symbolic link. Only then may a daemon that waits for the node
// sleep until an event says it came.
bool node_watch_active();

// Whether the path may name another file than at the last call: an event
// named it, events were lost (the queue overflowed), the directory's watch
// is gone, there is none to go by, or the path is a symbolic link (nothing
// in the watched directory changes when a link's target does: a link is
// looked at every poll). Clears what it reports.
bool node_watch_take_change();

// Reads a buffer of inotify events: true when one of them may mean that
// name, in the watched directory, names another file than before (an event
// for that name, or lost events); *watch_gone is set when the watch itself
// ended (the directory removed, moved or unmounted).
bool node_events_touch(const char* events, std::size_t length, const char* name, bool* watch_gone);
