// Expected<T>: a value or the error text that reaches the front end. Status is Expected<void>.
// Plain value type, no thread affinity; the error text is owned by the object.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace vashel {

// Wraps an error text so that construction from a string is never ambiguous with a value.
struct Unexpected {
    std::string text;
};

inline Unexpected unexpected(std::string text) {
    return Unexpected{std::move(text)};
}

template <typename T>
class [[nodiscard]] Expected {
  public:
    using value_type = T;

    Expected(T value) : m_data(std::in_place_index<0>, std::move(value)) {}            // NOLINT
    Expected(Unexpected err) : m_data(std::in_place_index<1>, std::move(err.text)) {}  // NOLINT
    template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                      !std::is_same_v<std::decay_t<U>, Expected> &&
                                                      !std::is_same_v<std::decay_t<U>, Unexpected>>>
    Expected(U&& value) : m_data(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT
    // The value or the error of an Expected of a type this one's value is made from.
    template <typename U,
              typename = std::enable_if_t<!std::is_same_v<T, U> && std::is_constructible_v<T, U&&>>>
    Expected(Expected<U>&& other)  // NOLINT
        : m_data(other.has_value() ? std::variant<T, std::string>(std::in_place_index<0>,
                                                                  T(std::move(other).value()))
                                   : std::variant<T, std::string>(std::in_place_index<1>,
                                                                  std::move(other).error())) {}

    bool has_value() const { return m_data.index() == 0; }
    T& value() & {
        assert(has_value());
        return std::get<0>(m_data);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(m_data);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(m_data));
    }
    const std::string& error() const& {
        assert(!has_value());
        return std::get<1>(m_data);
    }
    std::string&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(m_data));
    }
    T value_or(T fallback) const& {
        return has_value() ? std::get<0>(m_data) : std::move(fallback);
    }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

  private:
    std::variant<T, std::string> m_data;
};

template <>
class [[nodiscard]] Expected<void> {
  public:
    using value_type = void;

    Expected() = default;
    Expected(Unexpected err) : m_error(std::move(err.text)), m_failed(true) {}  // NOLINT

    bool has_value() const { return !m_failed; }
    void value() const { assert(has_value()); }
    const std::string& error() const& {
        assert(m_failed);
        return m_error;
    }
    std::string&& error() && {
        assert(m_failed);
        return std::move(m_error);
    }

  private:
    std::string m_error;
    bool m_failed = false;
};

using Status = Expected<void>;

inline Status ok_status() {
    return Status();
}

}  // namespace vashel

#define VASHEL_CONCAT_INNER(a, b) a##b
#define VASHEL_CONCAT(a, b) VASHEL_CONCAT_INNER(a, b)

// Returns the error of an Expected/Status expression from the enclosing function.
#define VASHEL_TRY(expr)                                                        \
    do {                                                                        \
        auto&& vashel_try_result_ = (expr);                                     \
        if (!vashel_try_result_.has_value())                                    \
            return ::vashel::unexpected(std::move(vashel_try_result_).error()); \
    } while (false)

#define VASHEL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                           \
    auto tmp = (expr);                                                         \
    if (!tmp.has_value()) return ::vashel::unexpected(std::move(tmp).error()); \
    lhs = std::move(tmp).value()

// Declares or assigns `lhs` from the value of an Expected expression, or returns its error.
#define VASHEL_ASSIGN_OR_RETURN(lhs, expr) \
    VASHEL_ASSIGN_OR_RETURN_IMPL(VASHEL_CONCAT(vashel_aor_, __LINE__), lhs, expr)
