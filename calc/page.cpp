// SPDX-License-Identifier: Apache-2.0
// The calculator page: its constant texts, the operand reader, the four
// operations, the result table, and the handler that writes them in order.
#include "calc/page.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <span>

#include "calc/number.hpp"
#include "http/answer/html.hpp"
#include "http/form/form.hpp"
#include "http/request/request.hpp"
#include "http/request/request_form.hpp"

namespace calc {

namespace {

// The page head followed by the input form: they always go out together, as one write.
constexpr std::string_view pageTop =
    "<!DOCTYPE HTML><html><head>\n"
    "<style>.error{color:#FF0000;}</style></head><title>Калькулятор</title>\n"
    "<body><h3>Арифметические операции</h3>\n"
    "<p>Выполнение некоторых арифметических операций</p>"
    "<form action=\"/\" method=\"POST\">\n"
    "\t<label for=\"a1\">Введите первое число:</label><br />\t\n"
    "\t<input type=\"text\" name=\"a\" size=\"10\"><br />\n"
    "\t<label for=\"b1\">Введите второе число:</label><br />\t\n"
    "\t<input type=\"text\" name=\"b\" size=\"10\"><br />\n"
    "\t<input type=\"submit\" value=\"Выполнить\">\n"
    "\t</form>";
constexpr std::size_t pageHeadBytes = 263;
static_assert(pageTop.size() == pageHeadBytes + 326);
static_assert(pageTop.substr(pageHeadBytes).starts_with("<form "));

// What every page is.
constexpr std::string_view htmlType = "text/html; charset=utf-8";

// The closing tags.
constexpr std::string_view pageFooter = "</body></html>";
static_assert(pageFooter.size() == 14);

// The error paragraph around its escaped text.
constexpr std::string_view errorOpen = "<p class=\"error\">";
constexpr std::string_view errorClose = "</p>";

// The result table with a number in every cell.
constexpr std::string_view numberTemplate =
    "<table border=\"1\">\n"
    "<tr><th colspan=\"2\">Результат</th></tr>\n"
    "<tr><td>Число a</td><td>%f</td></tr>\n"
    "<tr><td>Число b</td><td>%f</td></tr>\n"
    "<tr><td>Сложение (a+b)</td><td>%f</td></tr>\n"
    "<tr><td>Вычитание (a-b)</td><td>%f</td></tr>\n"
    "<tr><td>Умножение (a*b)</td><td>%f</td></tr>\n"
    "<tr><td>Деление (a/b)</td><td>%f</td></tr>\n"
    "</table>";
static_assert(numberTemplate.size() == 370);

// The result table with the division note in the quotient cell.
constexpr std::string_view noteTemplate =
    "<table border=\"1\">\n"
    "\t\t<tr><th colspan=\"2\">Результат</th></tr>\n"
    "\t\t<tr><td>Число a</td><td>%f</td></tr>\n"
    "<tr><td>Число b</td><td>%f</td></tr>\n"
    "\t\t<tr><td>Сложение (a+b)</td><td>%f</td></tr>\n"
    "\t\t<tr><td>Вычитание (a-b)</td><td>%f</td></tr>\n"
    "\t\t<tr><td>Умножение (a*b)</td><td>%f</td></tr>\n"
    "\t\t<tr><td>Деление (a/b)</td><td>%s</td></tr>\n"
    "\t\t</table>";
static_assert(noteTemplate.size() == 384);
static_assert(noteTemplate.find("%s") > noteTemplate.rfind("%f"));

constexpr std::string_view divisionByZeroNote = "Деление на 0";

// Each template has six placeholders, so seven constant pieces around them.
using TemplatePieces = std::array<std::string_view, 7>;

constexpr bool isPlaceholder(std::string_view text, std::size_t i) {
  return text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 'f' || text[i + 1] == 's');
}

constexpr std::size_t countPlaceholders(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) count += isPlaceholder(text, i) ? 1 : 0;
  return count;
}

constexpr TemplatePieces splitTemplate(std::string_view text) {
  TemplatePieces pieces{};
  std::size_t count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isPlaceholder(text, i)) continue;
    pieces[count++] = text.substr(start, i - start);
    start = i + 2;
    ++i;
  }
  pieces[count] = text.substr(start);
  return pieces;
}

static_assert(countPlaceholders(numberTemplate) == 6);
static_assert(countPlaceholders(noteTemplate) == 6);
constexpr TemplatePieces numberPieces = splitTemplate(numberTemplate);
constexpr TemplatePieces notePieces = splitTemplate(noteTemplate);

// The form fields read as operands, in the order of the operand pair.
constexpr std::array<std::string_view, 2> operandKeys = {"a", "b"};

// Around a refused value in its message.
constexpr std::string_view refusedOpen = "'";
constexpr std::string_view refusedClose = "' ошибка";

// The error paragraph's bytes around the escaped `texts`.
std::size_t errorParagraphSize(std::span<const std::string_view> texts) {
  std::size_t size = errorOpen.size() + errorClose.size();
  for (std::string_view text : texts) size += http::escapedHtmlSize(text);
  return size;
}

// The error paragraph holding `texts`, escaped, one after another, as one
// piece of `size` bytes (errorParagraphSize) written in place.
void writeErrorParagraph(http::ResponseWriter& writer, std::span<const std::string_view> texts,
                         std::size_t size) {
  writer.writeInPlace(size, [texts](char* out) {
    out = std::copy(errorOpen.begin(), errorOpen.end(), out);
    for (std::string_view text : texts) out = http::copyEscapedHtml(out, text);
    std::copy(errorClose.begin(), errorClose.end(), out);
  });
}

}  // namespace

OperandMessage OperandMessage::quoting(std::string_view refused) {
  OperandMessage message;
  message.pieces_ = {refusedOpen, refused, refusedClose};
  message.count_ = message.pieces_.size();
  return message;
}

std::size_t OperandMessage::size() const {
  std::size_t size = 0;
  for (std::string_view piece : pieces()) size += piece.size();
  return size;
}

bool operator==(const OperandMessage& message, std::string_view text) {
  if (message.size() != text.size()) return false;
  for (std::string_view piece : message.pieces()) {
    if (!text.starts_with(piece)) return false;
    text.remove_prefix(piece.size());
  }
  return true;
}

std::ostream& operator<<(std::ostream& out, const OperandMessage& message) {
  for (std::string_view piece : message.pieces()) out << piece;
  return out;
}

OperandResult processRequest(const http::Request& request) {
  OperandPair floats{0.0, 0.0};
  int count = 0;
  for (std::size_t index = 0; index < operandKeys.size(); ++index) {
    const std::string_view* value = request.form.first(operandKeys[index]);
    if (value == nullptr) continue;
    if (value->empty()) {
      floats[index] = 0.0;
      ++count;
      continue;
    }
    const NumberResult number = parseNumber(*value);
    // The first refused value ends the reading; the other key is not looked at.
    if (!number.ok) return {floats, OperandMessage::quoting(*value), false};
    floats[index] = number.value;
    ++count;
  }
  return {floats, {}, count == 2};
}

double addNumbers(OperandPair floats) {
  return floats[0] + floats[1];
}

double subtractNumbers(OperandPair floats) {
  return floats[0] - floats[1];
}

double multiplyNumbers(OperandPair floats) {
  return floats[0] * floats[1];
}

Quotient divideNumbers(OperandPair floats) {
  // +0 and -0 compare equal to zero; NaN compares equal to nothing.
  if (floats[1] == 0.0) return {0.0, divisionByZeroNote};
  return {floats[0] / floats[1], {}};
}

namespace {

static_assert(resultTableRoom == noteTemplate.size() + 6 * maxNumberTextBytes);
static_assert(numberTemplate.size() <= noteTemplate.size());
static_assert(divisionByZeroNote.size() <= maxNumberTextBytes);

char* writePiece(char* out, std::string_view piece) {
  return std::copy(piece.begin(), piece.end(), out);
}

// A template's constant piece: its length is known here, so the copy is a few
// moves in place rather than a library call.
template <const TemplatePieces& pieces, std::size_t i>
char* writePiece(char* out) {
  constexpr std::string_view piece = pieces[i];
  std::memcpy(out, piece.data(), piece.size());
  return out + piece.size();
}

template <const TemplatePieces& pieces>
char* writeTable(char* out, OperandPair x, double a, double b, double c, double d,
                 std::string_view str) {
  out = writePiece<pieces, 0>(out);
  out = writeNumber(out, x[0]);
  out = writePiece<pieces, 1>(out);
  out = writeNumber(out, x[1]);
  out = writePiece<pieces, 2>(out);
  out = writeNumber(out, a);
  out = writePiece<pieces, 3>(out);
  out = writeNumber(out, b);
  out = writePiece<pieces, 4>(out);
  out = writeNumber(out, c);
  out = writePiece<pieces, 5>(out);
  out = str.empty() ? writeNumber(out, d) : writePiece(out, str);
  return writePiece<pieces, 6>(out);
}

// Writes the result table at `out`, which has resultTableRoom bytes of room
// and, for a note longer than a number, the note's length more; returns its end.
char* writeSolutions(char* out, OperandPair x, double a, double b, double c, double d,
                     std::string_view str) {
  if (str.empty()) return writeTable<numberPieces>(out, x, a, b, c, d, str);
  return writeTable<notePieces>(out, x, a, b, c, d, str);
}

}  // namespace

ResultTable::ResultTable(OperandPair x, double a, double b, double c, double d,
                         std::string_view str) {
  if (str.size() <= maxNumberTextBytes) {
    size_ = static_cast<std::size_t>(writeSolutions(bytes_, x, a, b, c, d, str) - bytes_);
    return;
  }
  apart_.resize(resultTableRoom + str.size());
  const char* end = writeSolutions(apart_.data(), x, a, b, c, d, str);
  apart_.resize(static_cast<std::size_t>(end - apart_.data()));
}

std::ostream& operator<<(std::ostream& out, const ResultTable& table) {
  return out << table.text();
}

ResultTable formatSolutions(OperandPair x, double a, double b, double c, double d,
                            std::string_view str) {
  return ResultTable(x, a, b, c, d, str);
}

namespace {

// The page with the error paragraph holding `texts`: its length is known
// before a byte of it is written.
void writeErrorPage(http::ResponseWriter& writer, std::span<const std::string_view> texts) {
  // Escaped texts are counted once: a refused value may be megabytes long.
  const std::size_t paragraph = errorParagraphSize(texts);
  writer.reserve(pageTop.size() + paragraph + pageFooter.size());
  writer.write(pageTop);
  writeErrorParagraph(writer, texts, paragraph);
  writer.write(pageFooter);
}

}  // namespace

// Runs once per request: the reader, the operations and the table are
// inlined into it, so that the road through them costs no calls of its own.
[[gnu::flatten]] void homePage(http::ResponseWriter& writer, http::Request& request) {
  writer.contentType(htmlType);
  const std::string& err = http::parseForm(request);
  if (!err.empty()) {
    const std::string_view texts[] = {err};
    writeErrorPage(writer, texts);
    return;
  }
  const auto [nums, message, ok] = processRequest(request);
  if (!ok && !message.empty()) {
    writeErrorPage(writer, message.pieces());
    return;
  }
  writer.write(pageTop);
  // The table is written in its place, the footer behind it, and both go as
  // one piece: a division note is never longer than a number.
  char rest[resultTableRoom + pageFooter.size()];
  char* end = rest;
  if (ok) {
    const double add = addNumbers(nums);
    const double difference = subtractNumbers(nums);
    const double product = multiplyNumbers(nums);
    const auto [quotient, str] = divideNumbers(nums);
    end = writeSolutions(end, nums, add, difference, product, quotient, str);
  }
  end = std::copy(pageFooter.begin(), pageFooter.end(), end);
  writer.write({rest, static_cast<std::size_t>(end - rest)});
}

}  // namespace calc
