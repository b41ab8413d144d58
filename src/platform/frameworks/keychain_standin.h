// Test controls of this host's keychain stand-in: make a chosen call fail with a chosen status, and
// count the calls made. Not part of the keychain interface; only tests include this header.
#pragma once

#include <cstddef>

#include "src/platform/frameworks/keychain.h"

namespace vimo::frameworks::keychain_standin {

enum class Call { SetUserInteractionAllowed, Open, Find, Add, Modify, Delete };

// The next call of `call` after `skip` further ones returns `status` without doing anything
// (a find then yields no data and no item). Several failures may be pending at once.
void fail_call(Call call, OSStatus status, int skip = 0);
// Forgets pending failures and zeroes the call counters.
void reset();
// How many calls of `call` were made since the last reset (failed ones included).
std::size_t call_count(Call call);

}  // namespace vimo::frameworks::keychain_standin
