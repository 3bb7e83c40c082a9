# Each skipped test of a ctest run with the reason it gave (GTEST_SKIP), from
# ctest's log (build/Testing/Temporary/LastTest.log): ctest itself says only
# "(Skipped)". One line per test: "  NAME: REASON".
/^[0-9]+\/[0-9]+ Testing: / { name = $3; reason = "" }
/: Skipped$/ { getline reason }
/^Skip regular expression found/ { printf "  %s: %s\n", name, reason == "" ? "(no reason given)" : reason }
