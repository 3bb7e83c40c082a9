// The one formatter of the common-services library: printf-style insert
// formats, as the Windows callers write them (%hu, %hd, %ld, %lu, %hx, %lx,
// %u, %d, %x, %s, %p, %c, widths, precision, "-", "0"), checked against the
// types actually passed. A char array argument is read up to its own size,
// so a full 16-byte name field without a terminating zero is safe.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

class co_arg {
public:
    enum class kind : uint8_t { none, sint, uint, text, pointer, real };

    co_arg() = default;
    template <std::integral T>
    co_arg(T v) {  // NOLINT(google-explicit-constructor)
        if constexpr (std::is_same_v<T, bool>) {
            kind_ = kind::uint;
            u_ = v ? 1 : 0;
        } else if constexpr (std::is_signed_v<T>) {
            kind_ = kind::sint;
            s_ = v;
        } else {
            kind_ = kind::uint;
            u_ = v;
        }
    }
    template <typename E>
        requires std::is_enum_v<E>
    co_arg(E v) : co_arg(static_cast<std::underlying_type_t<E>>(v)) {}
    co_arg(double v) : kind_(kind::real), d_(v) {}
    template <std::size_t N>
    co_arg(const char (&s)[N]) : kind_(kind::text), p_(s), n_(strnlen(s, N)) {}
    template <std::size_t N>
    co_arg(char (&s)[N]) : kind_(kind::text), p_(s), n_(strnlen(s, N)) {}
    template <typename P>
        requires(std::is_same_v<P, const char*> || std::is_same_v<P, char*>)
    co_arg(P s) : kind_(kind::text), p_(s ? s : "(null)"), n_(s ? std::strlen(s) : 6) {}
    co_arg(std::string_view s) : kind_(kind::text), p_(s.data()), n_(s.size()) {}
    co_arg(const std::string& s) : kind_(kind::text), p_(s.data()), n_(s.size()) {}
    template <typename T>
        requires(!std::is_same_v<std::remove_cv_t<T>, char>)
    co_arg(T* p) : kind_(kind::pointer), u_(reinterpret_cast<uintptr_t>(p)) {}
    co_arg(std::nullptr_t) : kind_(kind::pointer), u_(0) {}

    [[nodiscard]] kind type() const { return kind_; }
    [[nodiscard]] int64_t as_signed() const { return kind_ == kind::uint ? static_cast<int64_t>(u_) : s_; }
    [[nodiscard]] uint64_t as_unsigned() const { return kind_ == kind::sint ? static_cast<uint64_t>(s_) : u_; }
    [[nodiscard]] double as_real() const { return d_; }
    [[nodiscard]] std::string_view as_text() const { return {p_, n_}; }

private:
    kind kind_ = kind::none;
    union {
        int64_t s_ = 0;
        uint64_t u_;
        double d_;
    };
    const char* p_ = nullptr;
    std::size_t n_ = 0;
};

// Appends `fmt` formatted with `args` to `out`. A conversion whose argument
// is missing or of the wrong kind is written as "<?>" rather than read as
// something it is not. Returns false when the format and arguments disagreed.
[[nodiscard]] bool co_format(std::string& out, std::string_view fmt, std::span<const co_arg> args);

// Formats an insert format ("%s|%hu|%ld") into its separate inserts: the
// format is cut at each "|" and every piece formatted with its own arguments.
[[nodiscard]] bool co_format_inserts(std::string* inserts, std::size_t max_inserts, std::size_t* count,
                       std::string_view fmt, std::span<const co_arg> args);

// Expands a catalogue text: %1$s to %9$s stand for the inserts; "%%" is "%".
[[nodiscard]] std::string co_expand_text(std::string_view text, std::span<const std::string> inserts);
