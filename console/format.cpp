// The formatter behind ConsolePrintf: the few forms the program's messages
// use, with the C library's rules for flags, width and sign.
#include "console/console.h"

namespace {

constexpr unsigned kDecimal = 10;
constexpr unsigned kHexadecimal = 16;
// Enough digits for an unsigned long of 64 bits in base 10.
constexpr int kMaxDigits = 24;

const char kUpperDigits[] = "0123456789ABCDEF";
const char kLowerDigits[] = "0123456789abcdef";

void Repeat(ConsoleSink sink, void* context, char character, int count) {
  for (int i = 0; i < count; ++i) sink(character, context);
}

// Writes a number as printf does: the sign first, then zeros when the "0"
// flag pads, or spaces before the sign otherwise.
void EmitNumber(ConsoleSink sink, void* context, unsigned long magnitude,
                bool negative, unsigned base, const char* digits, int width,
                bool zero_pad) {
  char text[kMaxDigits];
  int count = 0;
  do {
    text[count++] = digits[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0 && count < kMaxDigits);
  const int length = count + (negative ? 1 : 0);
  const int padding = width > length ? width - length : 0;
  if (!zero_pad) Repeat(sink, context, ' ', padding);
  if (negative) sink('-', context);
  if (zero_pad) Repeat(sink, context, '0', padding);
  while (count > 0) sink(text[--count], context);
}

struct TextSink {
  char* buffer;
  uint16_t capacity;
  uint16_t length;
};

void PutIntoText(char character, void* context) {
  TextSink* text = static_cast<TextSink*>(context);
  if (text->length + 1 < text->capacity) text->buffer[text->length++] = character;
}

}  // namespace

void ConsoleFormat(ConsoleSink sink, void* context, const char* format,
                   va_list args) {
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      sink(*p++, context);
      continue;
    }
    const char* form = p++;
    bool zero_pad = false;
    if (*p == '0') {
      zero_pad = true;
      ++p;
    }
    int width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    bool is_long = false;
    if (*p == 'l') {
      is_long = true;
      ++p;
    }
    switch (*p) {
      case 'd': {
        const long value = is_long ? va_arg(args, long) : va_arg(args, int);
        // The magnitude is taken in unsigned arithmetic so that the most
        // negative value has one too.
        const unsigned long magnitude =
            value < 0 ? 0UL - static_cast<unsigned long>(value)
                      : static_cast<unsigned long>(value);
        EmitNumber(sink, context, magnitude, value < 0, kDecimal, kUpperDigits,
                   width, zero_pad);
        break;
      }
      case 'u':
      case 'X':
      case 'x': {
        const unsigned long value =
            is_long ? va_arg(args, unsigned long) : va_arg(args, unsigned);
        const unsigned base = *p == 'u' ? kDecimal : kHexadecimal;
        EmitNumber(sink, context, value, false, base,
                   *p == 'x' ? kLowerDigits : kUpperDigits, width, zero_pad);
        break;
      }
      case 'c': {
        const int character = va_arg(args, int);
        Repeat(sink, context, ' ', width - 1);
        sink(static_cast<char>(character), context);
        break;
      }
      case 's': {
        const char* text = va_arg(args, const char*);
        if (text == nullptr) text = "";
        int length = 0;
        while (text[length] != '\0') ++length;
        Repeat(sink, context, ' ', width - length);
        while (*text != '\0') sink(*text++, context);
        break;
      }
      case '%':
        sink('%', context);
        break;
      default:
        // A form this formatter does not know is written as it stands, so a
        // wrong format shows up in the output instead of eating an argument.
        while (form != p) sink(*form++, context);
        if (*p == '\0') return;
        sink(*p, context);
        break;
    }
    ++p;
  }
}

uint16_t ConsoleFormatText(char* buffer, uint16_t capacity, const char* format,
                           ...) {
  TextSink text = {buffer, capacity, 0};
  va_list args;
  va_start(args, format);
  ConsoleFormat(PutIntoText, &text, format, args);
  va_end(args);
  if (capacity > 0) buffer[text.length] = '\0';
  return text.length;
}
