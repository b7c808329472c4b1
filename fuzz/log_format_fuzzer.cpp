// The log formatter with the system's own format strings (log_formats.inc) and arbitrary
// arguments: strings of any UTF-16 units (lone surrogates too), any numbers.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "log_format.h"
#include "tolva/text.h"

namespace {

// Arguments drawn from the input. The strings live until the next input.
class Args {
  public:
    explicit Args(FuzzedDataProvider& data) : m_data(data) {}
    const char16_t* Text() {
        std::u16string& text = m_texts.emplace_back();
        const size_t length = m_data.ConsumeIntegralInRange<size_t>(0, 300);
        for (size_t i = 0; i < length && m_data.remaining_bytes() > 0; ++i) {
            text.push_back(m_data.ConsumeIntegral<char16_t>());
        }
        return m_data.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : text.c_str();
    }
    const char* Narrow() {
        std::string& text = m_narrow.emplace_back(m_data.ConsumeRandomLengthString(300));
        return text.c_str();
    }
    int32_t Char() { return m_data.ConsumeIntegral<char16_t>(); }
    int32_t Int() { return m_data.ConsumeIntegral<int32_t>(); }
    uint32_t Uint() { return m_data.ConsumeIntegral<uint32_t>(); }
    long long Wide() { return m_data.ConsumeIntegral<long long>(); }
    double Real() {
        double value = 0;
        const uint64_t bits = m_data.ConsumeIntegral<uint64_t>();
        std::memcpy(&value, &bits, sizeof value);  // NaNs, infinities and subnormals too
        return value;
    }

  private:
    FuzzedDataProvider& m_data;
    std::deque<std::u16string> m_texts;  // a deque: handed-out pointers stay valid
    std::deque<std::string> m_narrow;
};

std::u16string Format(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::u16string text = tolva::log::FormatWide(format, args);
    va_end(args);
    return text;
}

using FormatCall = std::u16string (*)(Args&);
const FormatCall kFormats[] = {
#include "log_formats.inc"
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    Args args(data);
    const auto pick = data.ConsumeIntegralInRange<size_t>(0, std::size(kFormats) - 1);
    const std::u16string text = kFormats[pick](args);
    if (text.size() > tolva::log::kMaxLineLength) {
        __builtin_trap();
    }
    // The UTF-8 form is what reaches the log file.
    (void)tolva::ToUtf8(text);
    return 0;
}
