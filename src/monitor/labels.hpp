#pragma once
// Label sets of metrics.
//
//   Labels l = Labels{}.with("topic", "Square").with("kind", "w");   // kept sorted by key
//   l.pairs()  -> [("kind","w"), ("topic","Square")]
//
// Keys are static texts (string literals: only the view is kept); values are
// owned. Keys are ordered byte-wise (a key before every longer key it begins)
// and appear at most once, so two label sets built in any order of keys
// compare equal and hash alike.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kaldrin::monitor {

class Labels {
public:
    using Pair = std::pair<std::string_view, std::string>;

    Labels() = default;

    // Replaces the value of an existing key (order unchanged), else adds the
    // pair and re-sorts by key (stable).
    [[nodiscard]] Labels with(std::string_view key, std::string value) &&;
    [[nodiscard]] Labels with(std::string_view key, std::string value) const&;

    const std::vector<Pair>& pairs() const noexcept { return pairs_; }
    std::size_t size() const noexcept { return pairs_.size(); }
    bool empty() const noexcept { return pairs_.empty(); }
    std::optional<std::string_view> get(std::string_view key) const noexcept;

    // Equal when the pairs are equal key for key and value for value, in order.
    bool operator==(const Labels& other) const noexcept { return pairs_ == other.pairs_; }
    std::size_t hash() const noexcept;

private:
    void set(std::string_view key, std::string value);

    std::vector<Pair> pairs_;
};

}  // namespace kaldrin::monitor
