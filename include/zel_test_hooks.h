// The environment variables through which the tests reach into the programs:
// kill points, injected failures, a fake clock or boot id, scripted results
// of the stand-ins (docs/reliability.md lists them). They exist only in
// builds made for tests: the build says which kind it is (ZEL_TEST_HOOKS 1
// or 0, the CMake option of the same name); in a release build every hook
// reads as unset and its name is not even compiled into the program.
//
//   if (const char* v = ZEL_TEST_HOOK("ZEL_BOOT_ID"); v && *v) ...
//
// A variable that an operator may set is read with getenv and listed among
// the settings instead.
#pragma once

#include <cstdlib>

#if !defined(ZEL_TEST_HOOKS)
#error "the build must say whether the test hooks are compiled in: ZEL_TEST_HOOKS=1 or 0"
#endif

#if ZEL_TEST_HOOKS
#define ZEL_TEST_HOOK(name) (::std::getenv(name))
#else
#define ZEL_TEST_HOOK(name) (static_cast<const char*>(nullptr))
#endif
