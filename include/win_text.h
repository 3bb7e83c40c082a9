// Text comparison, as the setup utilities call it.
//
// Linux has no user locale to sort by: the comparison folds ASCII letters to
// one case and compares byte by byte, which is what the utilities need of it
// (names that match without regard to case, a list kept in that order).
#pragma once

// Negative, zero or positive as a sorts before, equal to or after b,
// without regard to case.
int lstrcmpiA(const char* a, const char* b);
