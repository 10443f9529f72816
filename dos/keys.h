// Keys as DOS gives them, read from the terminal or standard input, and the
// signal handling that keeps the terminal sane around them: the terminal
// handlers of key input, and stretches that an ending signal must not cut.
#pragma once

namespace dos {

// One key without echo (INT 21h 08h): a byte 0-255; an extended key is a 0
// followed, on the next call, by its scan code. Returns -1 at the end of
// input.
// The escape sequences of a terminal become the keys DOS gives: the cursor
// and editing keys, F1-F12 (also with Shift, Ctrl or Alt: F1 is 0,59,
// Ctrl-F1 0,94) and Alt with a letter or digit (ESC x is 0,45) arrive as 0
// and the scan code; a keypad in application mode gives its plain keys.
// An ESC that no byte follows within 100 ms (on a terminal), or that starts
// no sequence, is the Esc key, 27. Sequences that no key sends (mouse and
// terminal reports) are skipped. A terminal's Backspace (DEL) gives 8.
// On a terminal the first call switches echo and line editing off (Enter
// gives 13; output is not touched) and the mode stays on between calls, so
// keys typed between two reads are not echoed. It is restored by
// endKeyInput, at exit, and when SIGINT, SIGTERM, SIGQUIT or SIGHUP ends the
// process or SIGTSTP stops it; SIGCONT puts it back. A signal that was
// ignored, or that has a handler of the program, is left alone. Input from a
// pipe or file is read byte by byte with the same translation, without the
// wait.
int readKey();

// Ends key input: gives the terminal its modes from before the first
// readKey back. Call it when a dialogue is over; a no-op when readKey has
// not changed the terminal. The next readKey switches the mode on again.
void endKeyInput();

// A stretch that a signal must not cut, such as a sequence that switches the
// driver into a temporary connection mode and back.
// holdEndingSignals keeps SIGINT, SIGTERM, SIGQUIT and SIGHUP pending (they
// are blocked, not lost); releaseEndingSignals lets them act, as they would
// have at their arrival: one that ends the process ends it then (128+n for
// the shell), through the terminal handlers of readKey when those are in
// place. Pairs nest: the outermost release gives the signals back. Keep the
// stretch short and bounded: until the release, Ctrl-C does nothing.
void holdEndingSignals();
void releaseEndingSignals();

}  // namespace dos
