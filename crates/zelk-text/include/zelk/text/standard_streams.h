// Making sure a program's standard streams exist before it opens anything.
//
// A program started with one of them closed (`prog >&-`) would otherwise hand
// that number to the next file it opens, and its own text would land in that
// file: a pretty report inside a JUnit XML report, say.
#pragma once

namespace zelk_text {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (0 for
// reading, 1 and 2 for writing), inheritable like any standard stream. Call it
// first thing in main, before anything opens a file. Returns 0, or the error
// number when /dev/null cannot be opened.
int open_closed_standard_streams();

// Whether open_closed_standard_streams() found descriptor `fd` closed: what a
// program writes there is lost, which it should say rather than exit 0.
bool standard_stream_was_closed(int fd);

}  // namespace zelk_text
