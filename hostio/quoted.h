// What a user typed, as every message of every program says it back. A
// value reaches the terminal as text and never as its bytes: a control byte
// or a byte that is no part of valid UTF-8 would otherwise move the cursor,
// retitle the window or garble the line, and a huge value would bury the
// message it is in.
#ifndef TKW_HOSTIO_QUOTED_H
#define TKW_HOSTIO_QUOTED_H

#include <cstddef>
#include <string>
#include <string_view>

namespace tkw::hostio {

// How many characters of a value a message shows before it cuts the value.
inline constexpr std::size_t kQuotedLength = 64;
// What stands for the cut-off rest.
inline constexpr std::string_view kCutMark = "...";

// `value` made safe to print: valid UTF-8 text as it is; ESC as \e, every
// other control character (C0, DEL, and C1 in its UTF-8 form) and every
// byte of invalid UTF-8 as \xNN. At most kQuotedLength characters (an
// escape counts as one), then kCutMark when there was more.
std::string QuoteValue(std::string_view value);

// An option word as typed ("--port=/dev/x", "--bogus"): its name and its
// value quoted apart, so that a long value is cut and the name stays whole.
std::string QuoteWord(std::string_view word);

}  // namespace tkw::hostio

#endif  // TKW_HOSTIO_QUOTED_H
