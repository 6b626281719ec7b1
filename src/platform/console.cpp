#include "platform/console.hpp"

#include <iostream>
#include <mutex>
#include <streambuf>

#include "platform/utf8.hpp"

namespace vell::platform {

std::u16string Utf8ToUtf16Stream::feed(std::string_view bytes) {
    std::u16string text;
    waiting_.append(bytes);
    waiting_.erase(0, append_utf16(waiting_, /*keep_cut_tail=*/true, text));
    return text;
}

std::u16string Utf8ToUtf16Stream::finish() {
    std::u16string text;
    append_utf16(waiting_, /*keep_cut_tail=*/false, text);
    waiting_.clear();
    return text;
}

namespace {

// Unbuffered: every write reaches the console at once, so standard output and standard error
// keep their order on the screen. The library may write warnings from more than one thread.
class ConsoleBuffer : public std::streambuf {
  public:
    explicit ConsoleBuffer(StandardStream stream) : stream_(stream) {}

    void finish() {
        const std::scoped_lock lock(mutex_);
        const auto text = decoder_.finish();
        if (!text.empty()) (void)detail::write_console(stream_, text);
    }

  protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char byte = traits_type::to_char_type(ch);
        return put(std::string_view(&byte, 1)) ? ch : traits_type::eof();
    }

    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
        return put(std::string_view(bytes, static_cast<std::size_t>(count))) ? count : 0;
    }

  private:
    bool put(std::string_view bytes) {
        const std::scoped_lock lock(mutex_);
        const auto text = decoder_.feed(bytes);
        return text.empty() || detail::write_console(stream_, text);
    }

    StandardStream stream_;
    Utf8ToUtf16Stream decoder_;
    std::mutex mutex_;
};

}  // namespace

struct ConsoleText::Route {
    Route(std::ostream& stream_object, StandardStream stream)
        : target(stream_object), buffer(stream) {
        target.flush();
        previous = target.rdbuf(&buffer);
    }
    ~Route() {
        target.flush();
        buffer.finish();
        target.rdbuf(previous);
    }
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

    std::ostream& target;
    ConsoleBuffer buffer;
    std::streambuf* previous = nullptr;
};

ConsoleText::ConsoleText() {
    if (is_console(StandardStream::Output)) {
        output_ = std::make_unique<Route>(std::cout, StandardStream::Output);
    }
    if (is_console(StandardStream::Error)) {
        error_ = std::make_unique<Route>(std::cerr, StandardStream::Error);
    }
}

ConsoleText::~ConsoleText() = default;

}  // namespace vell::platform
