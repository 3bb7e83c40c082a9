// The inventory converter's error file and trace file.
//
// The task body opens both in the current folder; the reader and the writers
// write to them. Every text goes straight to its file, appended, so that the
// scanners' output, which is appended to the error file too, is never
// overwritten and the texts stay in the order they happened.
#pragma once

// Creates (empties) the error file; false when it cannot be created.
bool inv_open_error_file(const char* path);
// Creates (empties) the trace file and switches tracing on; false when it
// cannot be created.
[[nodiscard]] bool inv_open_trace_file(const char* path);
// Closes whichever of the two is open and switches tracing off.
void inv_close_files();

// A text for the error file.
void inv_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A trace line, written only while the trace file is open.
void inv_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
