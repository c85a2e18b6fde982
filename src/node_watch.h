// Following the FPGA node's path without looking at it every poll: the
// kernel's file-change events on the node's directory (inotify) say when
// something there was made, removed, renamed or had its owner or mode
// changed. They are announced by a signal (SIGIO), which only cuts the
// sleep between polls short, so that the sleep stays the plain one and a
// poll with nothing happening makes no call for them. What no event in
// that directory tells (an ancestor renamed, a file system mounted over the
// directory or above it) the daemon learns from its once-a-second look at
// the path itself (daemon.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Starts watching the directory of path. False when there are no events to
// go by (no inotify, the directory not there): node_watch_take_change then
// says "look" at every poll, as it does while the path is a symbolic link,
// whose target's directory is not the one watched.
bool node_watch_open(const char* path);
void node_watch_close();

// Watches the directory the path names now, in place of the one watched
// (the same directory keeps its watch): the one watched may have been
// renamed away or mounted over.
void node_watch_renew();

// Sleeps us microseconds, or less when a stop request (g_stop) cuts it
// short; events that come meanwhile only wake it and it goes on to its end,
// or, with until_change, ends at the first that may concern the node. A
// wait with until_change that no event ended renews the watch. Zero after
// the sleep; non-zero when a stop request cut it short.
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
// looked at every poll). Reads the events that came, if any. Clears what
// it reports.
bool node_watch_take_change();

// Reads a buffer of inotify events: true when one of watch wd's events may
// mean that name, in the watched directory, names another file than
// before (an event for that name, or lost events); *watch_gone is set when
// the watch itself ended (the directory removed, moved or unmounted).
// Events of other watches (one given up for the directory's new watch)
// mean nothing.
bool node_events_touch(const char* events, std::size_t length, int wd, const char* name, bool* watch_gone);
