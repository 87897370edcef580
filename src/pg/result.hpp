#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pg/error.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

struct pg_result;

namespace tessaran::pg {

class Row;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Decoders of the text form of a value; each throws Error for NULL or text of the wrong kind.
void decode(const Row& row, int col, std::string& out);
void decode(const Row& row, int col, std::string_view& out);  // valid while the Result lives
void decode(const Row& row, int col, std::int64_t& out);
void decode(const Row& row, int col, std::int32_t& out);
void decode(const Row& row, int col, std::int16_t& out);
void decode(const Row& row, int col, double& out);
void decode(const Row& row, int col, bool& out);
void decode(const Row& row, int col, Bytes& out);
void decode(const Row& row, int col, ByteView& out);  // binary results only; valid while the Result lives
void decode(const Row& row, int col, Uuid& out);
void decode(const Row& row, int col, util::SysTime& out);
void decode(const Row& row, int col, std::vector<std::string>& out);
void decode(const Row& row, int col, std::vector<Uuid>& out);
}  // namespace detail

// One row of a Result; a cheap view that must not outlive it.
class Row {
 public:
  Row(const pg_result* res, int row) noexcept : res_(res), row_(row) {}

  // The value of a column by index or by name, decoded as T: std::string, std::string_view,
  // std::int64_t, std::int32_t, std::int16_t, double, bool, Bytes (bytea), ByteView (bytea in binary
  // results, without a copy), Uuid, util::SysTime
  // (timestamptz), std::vector<std::string> (text[]), std::vector<Uuid> (uuid[]), or
  // std::optional of one of those, empty for NULL. Throws Error for NULL into a non-optional
  // type, for text that does not decode as T, and for a column that does not exist.
  template <class T>
  T get(int column) const {
    if constexpr (detail::is_optional<T>::value) {
      if (is_null(column)) return T{};
      return T(get<typename T::value_type>(column));
    } else {
      T out{};
      detail::decode(*this, column, out);
      return out;
    }
  }
  template <class T>
  T get(const char* column_name) const {
    return get<T>(column_index(column_name));
  }

  bool is_null(int column) const;
  // True when the column came in the binary result format.
  bool binary(int column) const;
  // The column's type oid.
  unsigned int type(int column) const;
  int column_index(const char* name) const;
  std::string_view column_name(int column) const;
  // The raw bytes of a column ("" for NULL): text, or the binary form for binary results.
  std::string_view text(int column) const;

 private:
  void check_column(int column) const;

  const pg_result* res_;
  int row_;
};

// The outcome of one statement: rows in text format, and the command tag.
class Result {
 public:
  Result() = default;
  explicit Result(pg_result* res) noexcept : res_(res) {}

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  int columns() const noexcept;
  // Throws Error for an index out of range.
  Row operator[](std::size_t row) const;
  // Rows changed or returned, from the command tag ("INSERT 0 3" gives 3); 0 for other commands.
  std::uint64_t affected() const noexcept;
  // The command tag, e.g. "UPDATE 2".
  std::string_view command() const noexcept;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;
    iterator(const pg_result* res, int row) noexcept : res_(res), row_(row) {}
    Row operator*() const noexcept { return Row(res_, row_); }
    iterator& operator++() noexcept {
      ++row_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++row_;
      return old;
    }
    bool operator==(const iterator& o) const noexcept { return row_ == o.row_; }

   private:
    const pg_result* res_;
    int row_;
  };
  iterator begin() const noexcept { return iterator(res_.get(), 0); }
  iterator end() const noexcept { return iterator(res_.get(), static_cast<int>(size())); }

 private:
  struct Clear {
    void operator()(pg_result* res) const noexcept;
  };
  std::unique_ptr<pg_result, Clear> res_;
};

}  // namespace tessaran::pg
