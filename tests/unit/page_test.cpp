// SPDX-License-Identifier: Apache-2.0
// The page handler and its parts: the pieces of the page, operand reading,
// the four operations and the result table.
#include "calc/page.hpp"
#include "http/answer/html.hpp"
#include "http/form/form.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calc {
namespace {

// Keeps what the handler writes, as a client receives it: one text, however
// many writes it took.
class RecordingWriter : public http::ResponseWriter {
 public:
  void write(std::string_view bytes) override { body.append(bytes); }
  // Assigns rather than appends, so if the handler states a type more than once, the last one is
  // kept.
  void contentType(std::string_view stated) override { type = stated; }
  std::string body;
  std::string type;  // as the handler said it
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request whose form is already decoded, so that the page is tested apart
// from the form decoder.
struct DecodedRequest {
  // Setting formParsed marks the form as done, so the handler takes these fields and this
  // formError as they are, and the query string, left empty here, plays no part. Fields go in one
  // by one in the given order, which lets a test hold duplicate names.
  explicit DecodedRequest(const Fields& fields, std::string formError = {}) {
    head.method = "GET";
    for (const auto& [name, value] : fields) request.form.add(name, value);
    request.formError = std::move(formError);
    request.formParsed = true;
  }
  http::RequestHead head;
  http::Form form;
  // Built from the two members above, so it must stay declared after them: members are initialised
  // in declaration order.
  http::Request request{head, form};
};

// Takes the request as it stands, so one without formParsed set goes through the handler's own
// query decoding; the overload below skips that step.
std::string pageFor(http::Request& request) {
  RecordingWriter writer;
  homePage(writer, request);
  return writer.body;
}

std::string pageFor(const Fields& fields, std::string formError = {}) {
  DecodedRequest decoded(fields, std::move(formError));
  return pageFor(decoded.request);
}

// Cuts at each newline and drops it. The rest after the last newline is always added, so n
// newlines give n + 1 lines, and a text ending in a newline gives an empty last one: "a\nb\n"
// becomes "a", "b" and "".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
    lines.emplace_back(text.substr(start, end - start));
  lines.emplace_back(text.substr(start));
  return lines;
}

// Has no newline at its end, nor has the form below, so on the page each runs straight into what
// follows it.
const std::string expectedHead =
    "<!DOCTYPE HTML><html><head>\n"
    "<style>.error{color:#FF0000;}</style></head><title>Калькулятор</title>\n"
    "<body><h3>Арифметические операции</h3>\n"
    "<p>Выполнение некоторых арифметических операций</p>";
const std::string expectedForm =
    "<form action=\"/\" method=\"POST\">\n"
    "\t<label for=\"a1\">Введите первое число:</label><br />\t\n"
    "\t<input type=\"text\" name=\"a\" size=\"10\"><br />\n"
    "\t<label for=\"b1\">Введите второе число:</label><br />\t\n"
    "\t<input type=\"text\" name=\"b\" size=\"10\"><br />\n"
    "\t<input type=\"submit\" value=\"Выполнить\">\n"
    "\t</form>";
const std::string expectedFooter = "</body></html>";

// Expects text that is already escaped and adds only the 21 bytes of markup around it. Passing raw
// text would make the expectation differ from the page wherever a markup character occurs.
std::string errorParagraph(std::string_view escaped) {
  return "<p class=\"error\">" + std::string(escaped) + "</p>";
}

// What a page holds between its form and its footer; empty, and a failure,
// when it does not begin with the head and form or end with the footer.
std::string middleOf(const std::string& page) {
  const std::string front = expectedHead + expectedForm;
  EXPECT_TRUE(page.starts_with(front)) << page.substr(0, 400);
  // On failure only the last 400 bytes are shown. The min keeps the unsigned subtraction from
  // wrapping when the page is shorter than that.
  EXPECT_TRUE(page.ends_with(expectedFooter))
      << page.substr(page.size() - std::min<std::size_t>(page.size(), 400));
  // EXPECT_TRUE records a failure but lets the function go on, so the same conditions are tested
  // again before cutting. The size check keeps the subtraction in the return below from wrapping
  // on a page too short to hold both ends.
  if (!page.starts_with(front) || !page.ends_with(expectedFooter) ||
      page.size() < front.size() + expectedFooter.size()) {
    return {};
  }
  // The front is 589 bytes and the footer 14, so the bare page of 603 bytes gives an empty middle
  // and a page of 656 bytes gives one of 53.
  return page.substr(front.size(), page.size() - front.size() - expectedFooter.size());
}

TEST(HomePageTest, BarePageIsHeadFormAndFooter) {
  const std::string page = pageFor(Fields{});
  EXPECT_EQ(page, expectedHead + expectedForm + expectedFooter);
  // Sizes are in bytes, and each Cyrillic letter takes two in UTF-8. The ten line lengths checked
  // below add up to 594, and the nine newlines between them make 603.
  EXPECT_EQ(page.size(), 603u);

  // Line by line, tabs included: the head's four lines run into the form's
  // seven, and the form's last into the footer.
  std::vector<std::size_t> lengths;
  for (const std::string& line : splitLines(page)) lengths.push_back(line.size());
  EXPECT_EQ(lengths, (std::vector<std::size_t>{27, 81, 60, 92 + 31, 71, 45, 71, 45, 49, 8 + 14}));
}

// Which middle section the page gets, with the form already decoded.
struct MiddleCase {
  // Becomes the last part of the test's name through the lambda given at instantiation, so it must
  // be unique among the cases and hold only letters, digits and underscores.
  const char* name;
  Fields fields;
  // When not empty, the page shows this text, escaped, in place of a table, even if both operands
  // are good.
  std::string formError;
  std::string middle;  // empty: the footer follows the form directly
};

class HomePageMiddleTest : public testing::TestWithParam<MiddleCase> {};

TEST_P(HomePageMiddleTest, WritesTheMiddleSectionBetweenFormAndFooter) {
  const MiddleCase& c = GetParam();
  DecodedRequest decoded(c.fields, c.formError);
  RecordingWriter writer;
  homePage(writer, decoded.request);
  EXPECT_EQ(writer.body, expectedHead + expectedForm + c.middle + expectedFooter);
  // Every page says what it is, so that the server types none by its bytes.
  EXPECT_EQ(writer.type, "text/html; charset=utf-8");
}

// A refused value gives an error even when the other operand is absent, while a lone good operand
// gives no middle section at all. Field names are case-sensitive, so "A" and "B" count as absent.
// The expected tables come from formatSolutions itself, whose exact bytes are checked by the
// FormatSolutionsTest cases further down.
INSTANTIATE_TEST_SUITE_P(
    Cases, HomePageMiddleTest,
    testing::Values(MiddleCase{"FormErrorWinsOverOperands",
                               {{"a", "1"}, {"b", "2"}},
                               "invalid URL escape \"%zz\"",
                               errorParagraph("invalid URL escape &#34;%zz&#34;")},
                    MiddleCase{"ResultTable",
                               {{"a", "1"}, {"b", "2"}},
                               "",
                               formatSolutions({1, 2}, 3, -1, 2, 0.5, "")},
                    MiddleCase{"DivisionNoteTable",
                               {{"a", "5"}, {"b", "0"}},
                               "",
                               formatSolutions({5, 0}, 5, 5, 0, 0, "Деление на 0")},
                    MiddleCase{
                        "RefusedValue", {{"a", "x"}}, "", errorParagraph("&#39;x&#39; ошибка")},
                    MiddleCase{"MarkupInValueIsEscaped",
                               {{"a", "<b>"}, {"b", "1"}},
                               "",
                               errorParagraph("&#39;&lt;b&gt;&#39; ошибка")},
                    MiddleCase{"OneOperandOnly", {{"a", "1"}}, "", ""},
                    MiddleCase{"OtherFieldsOnly", {{"A", "1"}, {"B", "2"}}, "", ""}),
    [](const testing::TestParamInfo<MiddleCase>& caseInfo) { return caseInfo.param.name; });

TEST(HomePageTest, DecodesTheQueryStringItself) {
  http::RequestHead head;
  head.method = "GET";
  head.query = "a=1&b=2";
  http::Form form;
  // formParsed is not set here, so the handler has to decode the query itself.
  http::Request request{head, form};
  EXPECT_EQ(middleOf(pageFor(request)), formatSolutions({1, 2}, 3, -1, 2, 0.5, ""));

  http::RequestHead badHead;
  badHead.method = "GET";
  // Both operands are good and only an unrelated third field is broken; the decoding error still
  // replaces the whole table.
  badHead.query = "a=1&b=2&c=%zz";
  http::Form badForm;
  http::Request bad{badHead, badForm};
  const std::string page = pageFor(bad);
  const std::string middle = middleOf(page);
  EXPECT_TRUE(middle.starts_with("<p class=\"error\">")) << middle;
  EXPECT_NE(middle.find("&#34;%zz&#34;"), std::string::npos) << middle;
  // 21 bytes of paragraph markup, 19 of "invalid URL escape ", 3 of "%zz" and two quotes escaped
  // to 5 bytes each make 53; with the 603 of the bare page that is 656.
  EXPECT_EQ(middle.size(), 53u);
  EXPECT_EQ(page.size(), 656u);
}

TEST(HomePageTest, MultiMegabyteRefusedValueIsEscapedWhole) {
  std::string value;
  std::string escaped = "&#39;";
  // Each round adds 3 raw bytes that escape to 6, so about 3 MiB of input must come out as about 6
  // MiB. The 0xff byte is not valid UTF-8 and must pass through unchanged.
  for (int i = 0; i < 1 << 20; ++i) {
    value += "<x\xff";
    escaped += "&lt;x\xff";
  }
  escaped += "&#39; ошибка";
  // Compared inside EXPECT_TRUE, so a mismatch does not print both megabyte texts as EXPECT_EQ
  // would.
  EXPECT_TRUE(middleOf(pageFor(Fields{{"a", value}})) == errorParagraph(escaped));

  // The next page on the same thread starts from a clean middle section.
  EXPECT_EQ(middleOf(pageFor(Fields{{"a", "y"}})), errorParagraph("&#39;y&#39; ошибка"));
}

TEST(EscapeHtmlTest, ReplacesTheFiveMarkupCharactersOnly) {
  // "&amp;" turns into "&amp;amp;" because existing entities are not recognised: escaping twice
  // shows on the page. The last case gives its lengths explicitly since a zero byte would
  // otherwise end the literal early; 4 plain bytes and a 4-byte "&lt;" make the 8 expected.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain текст", "plain текст"},
      {"&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
      {"a&&b", "a&amp;&amp;b"},
      {"&amp;", "&amp;amp;"},
      {std::string("\xff\xfe\0\x80<", 5), std::string("\xff\xfe\0\x80&lt;", 8)},
  };
  for (const auto& [text, expected] : cases) {
    // The text already in the output must survive, as the function appends and does not overwrite.
    std::string out = "kept:";
    http::appendEscapedHtml(out, text);
    EXPECT_EQ(out, "kept:" + expected) << text;
  }
}

// Runs that need no escaping are passed over a block at a time: a markup
// byte at each position around the block edges, in texts ending on, before
// and after an edge, must still be found, counted and replaced, with the
// plain bytes around it copied whole.
// Each width of blocks the processor has is asked for in turn.
TEST(EscapeHtmlTest, FindsMarkupAtEveryPositionOfLongRuns) {
  const std::pair<char, std::string_view> markup[] = {
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}, {'\'', "&#39;"}};
  for (const http::VectorWidth width : {http::VectorWidth::avx2, http::VectorWidth::portable}) {
    // A width the processor lacks must not be asked for, as its instructions could not run there.
    if (!http::processorHas(width)) continue;
    SCOPED_TRACE(static_cast<int>(width));
    for (const std::size_t size :
         {1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 63u, 64u, 65u, 96u, 100u, 130u}) {
      for (std::size_t at = 0; at < size; ++at) {
        for (const auto& [c, reference] : markup) {
          std::string text(size, '7');
          text[at] = c;
          // With size 17 and at 3, the markup stands at 3 and 13. For '&' that leaves 15 plain
          // bytes and two 5-byte references, so 25 bytes are expected.
          text[size - 1 - at] = c;  // a second one, from the end (the same byte when central)
          std::string expected;
          for (char t : text) {
            if (t == c) {
              expected += reference;
            } else {
              expected += t;
            }
          }
          // The size function and the copy must agree exactly, because the buffer below is made to
          // the computed size and the copy is given no length to stop at. ASSERT ends the test at
          // the first mismatch, before a copy into a buffer of the wrong size.
          ASSERT_EQ(http::escapedHtmlSize(text, width), expected.size()) << size << " " << at << c;
          std::string out(expected.size(), '\0');
          // The copy returns the position just past its last byte, which here must be the end of
          // the buffer.
          ASSERT_EQ(http::copyEscapedHtml(out.data(), text, width), out.data() + out.size());
          ASSERT_EQ(out, expected) << size << " " << at << c;
        }
      }
    }
  }
  // Bytes next to the markup ones in value, and high bytes, stay as they are.
  const std::string near = std::string("%;=?{|}[]!#\x80\xa6\xbc\xbe\xff") + std::string(40, 'x');
  // 0xa6, 0xbc and 0xbe are '&', '<' and '>' with the top bit set, so a comparison that ignored
  // that bit would take them for markup. No width is passed here, nor in the copy below.
  EXPECT_EQ(http::escapedHtmlSize(near), near.size());
  std::string copy(near.size(), '\0');
  http::copyEscapedHtml(copy.data(), near);
  EXPECT_EQ(copy, near);
  // A text of markup alone, longer than a block.
  std::string out;
  http::appendEscapedHtml(out, std::string(40, '<'));
  std::string lt;
  for (int i = 0; i < 40; ++i) lt += "&lt;";
  EXPECT_EQ(out, lt);
}

// Stricter than == for zeros and looser for NaN: 0.0 and -0.0 differ in their sign bit and so do
// not match, while any two NaNs match whatever their bits.
bool sameDouble(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
}

struct OperandCase {
  Fields fields;
  // The values of a and b, in that order. An operand that is absent, refused or not reached stays
  // 0.
  OperandPair nums;
  // Empty both on success and when an operand is merely absent, so it cannot stand in for ok.
  std::string message;
  // True only when both operands are present and accepted; an empty value counts as present and
  // reads as 0.
  bool ok;
};

TEST(ProcessRequestTest, ReadsTheFirstValuesOfAAndB) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // a is read before b whatever their order in the form, and a refused a ends the reading: "1,5"
  // with b=2 leaves b at 0, whereas a=1 with b=y keeps the 1. Too large a number (1e400) is
  // refused, but one too small (1e-400) is accepted as 0. Of repeated fields the first counts,
  // even when it is empty.
  const OperandCase cases[] = {
      {{}, {0, 0}, "", false},
      {{{"a", ""}, {"b", ""}}, {0, 0}, "", true},
      {{{"a", "3"}}, {3, 0}, "", false},
      {{{"b", "3"}}, {0, 3}, "", false},
      {{{"b", "x"}}, {0, 0}, "'x' ошибка", false},
      {{{"a", "1,5"}, {"b", "2"}}, {0, 0}, "'1,5' ошибка", false},
      {{{"a", "x"}, {"b", "y"}}, {0, 0}, "'x' ошибка", false},
      {{{"b", "y"}, {"a", "1"}}, {1, 0}, "'y' ошибка", false},
      {{{"a", " 2"}, {"b", "1"}}, {0, 0}, "' 2' ошибка", false},
      {{{"a", "1e400"}, {"b", "1"}}, {0, 0}, "'1e400' ошибка", false},
      {{{"a", "1e-400"}, {"b", "1"}}, {0, 1}, "", true},
      {{{"a", "-0"}, {"b", "1"}}, {-0.0, 1}, "", true},
      {{{"a", "iNf"}, {"b", "-Infinity"}}, {inf, -inf}, "", true},
      {{{"a", "NaN"}, {"b", "2"}}, {nan, 2}, "", true},
      {{{"a", "+NaN"}, {"b", "2"}}, {0, 0}, "'+NaN' ошибка", false},
      {{{"a", "3"}, {"a", "4"}, {"b", "1"}}, {3, 1}, "", true},
      {{{"a", ""}, {"a", "5"}, {"b", "1"}}, {0, 1}, "", true},
      {{{"A", "1"}, {"B", "2"}}, {0, 0}, "", false},
  };
  for (const OperandCase& c : cases) {
    DecodedRequest decoded(c.fields);
    // The message can view bytes held by the form, so the decoded request must outlive the result.
    OperandResult result = processRequest(decoded.request);
    std::string label =
        c.fields.empty() ? "(no fields)" : c.fields[0].first + "=" + c.fields[0].second;
    EXPECT_TRUE(sameDouble(result.nums[0], c.nums[0])) << label << " a=" << result.nums[0];
    EXPECT_TRUE(sameDouble(result.nums[1], c.nums[1])) << label << " b=" << result.nums[1];
    EXPECT_EQ(result.message, c.message) << label;
    EXPECT_EQ(result.ok, c.ok) << label;
  }
}

TEST(ProcessRequestTest, MessageQuotesTheRefusedValueByteForByte) {
  const std::string values[] = {
      "x",           "1 000", "\xd0", "\xff\xfe\xfd", std::string(5000, 'q'),
      "\xef\xbc\x91"};  // full-width digit one
  for (const std::string& value : values) {
    DecodedRequest decoded({{"a", value}, {"b", "1"}});
    OperandResult result = processRequest(decoded.request);
    EXPECT_FALSE(result.ok);
    // Two quotes, a space and six Cyrillic letters of two bytes each make 15, so the value of 5000
    // bytes gives a message of 5015.
    EXPECT_EQ(result.message.size(), value.size() + 15);
    EXPECT_EQ(result.message, "'" + value + "' ошибка");
  }
}

// A refused value can be megabytes long: the message quotes it where the
// form holds it, and the page escapes it from there.
TEST(ProcessRequestTest, MessageViewsTheRefusedValueInTheForm) {
  DecodedRequest decoded({{"a", "1"}, {"b", std::string(1 << 20, 'x')}});
  OperandResult result = processRequest(decoded.request);
  ASSERT_EQ(result.message.pieces().size(), 3u);
  const std::string_view* held = decoded.request.form.first("b");
  // Must stop the test on null, as the pointer is dereferenced just below.
  ASSERT_NE(held, nullptr);
  // Equal addresses, not just equal text, show that the megabyte was not copied into the message.
  EXPECT_EQ(result.message.pieces()[1].data(), held->data());
  EXPECT_EQ(result.message.pieces()[1].size(), held->size());
}

TEST(OperationsTest, AreSingleBinary64Operations) {
  EXPECT_EQ(addNumbers({0.1, 0.2}), 0.30000000000000004);
  // Doubles just below 1 are 2^-53 apart, so taking away 2^-60 rounds back to exactly 1.
  EXPECT_EQ(subtractNumbers({1.0, 0x1p-60}), 1.0);
  // The exact product is 1 + 2^-51 + 2^-104; the last term is far below the 2^-52 spacing above 1
  // and is rounded away.
  EXPECT_EQ(multiplyNumbers({1.0 + 0x1p-52, 1.0 + 0x1p-52}), 1.0 + 0x1p-51);
  EXPECT_EQ(multiplyNumbers({1e308, 10}), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(subtractNumbers({INFINITY, INFINITY})));
  // Checked through the sign bit because -0.0 == 0.0 would hold for either zero.
  EXPECT_TRUE(std::signbit(multiplyNumbers({-0.0, 1})));
}

TEST(OperationsTest, DivisionNoteStandsForEveryZeroDivisorOnly) {
  const std::string_view note = "Деление на 0";
  // A negative zero divisor must give the same note, and the value is then positive zero, not an
  // infinity or a negative zero.
  for (double zero : {0.0, -0.0}) {
    Quotient q = divideNumbers({5, zero});
    EXPECT_EQ(q.note, note);
    EXPECT_TRUE(sameDouble(q.value, 0.0));
  }
  // The divisor is tiny but not zero, so the division is carried out: 1e310 is beyond the largest
  // double and becomes infinity, without a note.
  Quotient q = divideNumbers({1, 1e-310});
  EXPECT_TRUE(q.note.empty());
  EXPECT_EQ(q.value, std::numeric_limits<double>::infinity());
  q = divideNumbers({1, NAN});
  EXPECT_TRUE(q.note.empty());
  EXPECT_TRUE(std::isnan(q.value));
  EXPECT_EQ(divideNumbers({1, 4}).value, 0.25);
}

TEST(FormatSolutionsTest, FillsTheNumberTemplate) {
  const std::string expected =
      "<table border=\"1\">\n"
      "<tr><th colspan=\"2\">Результат</th></tr>\n"
      "<tr><td>Число a</td><td>1.000000</td></tr>\n"
      "<tr><td>Число b</td><td>2.000000</td></tr>\n"
      "<tr><td>Сложение (a+b)</td><td>3.000000</td></tr>\n"
      "<tr><td>Вычитание (a-b)</td><td>-1.000000</td></tr>\n"
      "<tr><td>Умножение (a*b)</td><td>2.000000</td></tr>\n"
      "<tr><td>Деление (a/b)</td><td>0.500000</td></tr>\n"
      "</table>";
  std::string table = formatSolutions({1, 2}, 3, -1, 2, 0.5, "");
  EXPECT_EQ(table, expected);
  // The 370 counts two bytes for each of the six value slots. Taking those 12 off leaves 358 bytes
  // of fixed text; five numbers of 8 bytes and "-1.000000" with 9 bring it to 407.
  EXPECT_EQ(table.size(), 370u - 6 * 2 + 5 * 8 + 9);
}

TEST(FormatSolutionsTest, FillsTheNoteTemplateAndLeavesTheQuotientOut) {
  const std::string expected =
      "<table border=\"1\">\n"
      "\t\t<tr><th colspan=\"2\">Результат</th></tr>\n"
      "\t\t<tr><td>Число a</td><td>5.000000</td></tr>\n"
      "<tr><td>Число b</td><td>0.000000</td></tr>\n"
      "\t\t<tr><td>Сложение (a+b)</td><td>5.000000</td></tr>\n"
      "\t\t<tr><td>Вычитание (a-b)</td><td>5.000000</td></tr>\n"
      "\t\t<tr><td>Умножение (a*b)</td><td>0.000000</td></tr>\n"
      "\t\t<tr><td>Деление (a/b)</td><td>Деление на 0</td></tr>\n"
      "\t\t</table>";
  // A non-empty note selects the other template and takes the last cell. The quotient 123.0 is
  // passed only to show that it does not appear.
  std::string table = formatSolutions({5, 0}, 5, 5, 0, 123.0, "Деление на 0");
  EXPECT_EQ(table, expected);
  // 372 bytes of fixed text, five 8-byte numbers and the 21-byte note make 433. The fixed text is
  // 14 bytes longer than in the number template, for two tabs on each of seven lines.
  EXPECT_EQ(table.size(), 384u - 6 * 2 + 5 * 8 + 21);
}

TEST(FormatSolutionsTest, NoteLongerThanANumberIsWrittenWhole) {
  // Twice the limit for a number's text, so any space reserved per cell by that limit alone would
  // be too small for the note.
  const std::string note(2 * maxNumberTextBytes, 'n');
  std::string table = formatSolutions({5, 0}, 5, 5, 0, 0, note);
  EXPECT_EQ(table.size(), 384u - 6 * 2 + 5 * 8 + note.size());
  EXPECT_NE(table.find("<td>" + note + "</td>"), std::string::npos);
  EXPECT_TRUE(table.ends_with("\t\t</table>"));
}

// The six value cells of a result table, top to bottom.
std::vector<std::string> valueCells(std::string_view table) {
  std::vector<std::string> cells;
  for (const std::string& line : splitLines(table)) {
    std::size_t end = line.rfind("</td></tr>");
    // Skips the table tags and the heading row, which closes with "</th></tr>" instead.
    if (end == std::string::npos) continue;
    // Searching backwards from the closing tags finds the value's cell and not the label's, and
    // the 4 steps over "<td>". For the row "Число b" with 2.000000, end is 37 and start 29, giving
    // the 8 bytes of the number.
    std::size_t start = line.rfind("<td>", end) + 4;
    cells.push_back(line.substr(start, end - start));
  }
  return cells;
}

// The result table as the page handler builds it from an operand pair.
std::string resultTable(OperandPair nums) {
  Quotient quotient = divideNumbers(nums);
  return formatSolutions(nums, addNumbers(nums), subtractNumbers(nums), multiplyNumbers(nums),
                         quotient.value, quotient.note);
}

TEST(FormatSolutionsTest, CellsOfTheEdgeCases) {
  // 1e308 has no exact binary64 form; these are all the digits of the nearest double, since large
  // values are written in full and not in exponent form.
  const std::string big =
      "100000000000000001097906362944045541740492309677311846336810682903157585404911491537163328"
      "978494688899061249669721172515611590283743140088328307009198146046031271664502933027185697"
      "489699588559043338384466165001178426897626212945177628091195786707458122783970171784415105"
      "291802893207873272974885715430223118336.000000";
  ASSERT_EQ(big.find('.'), 309u);
  const std::string note = "Деление на 0";
  // Cells run a, b, sum, difference, product, then quotient or note. Exact ties go to the even
  // digit: 1/128 = 0.0078125 gives 0.007812, while 3/128 = 0.0234375 gives 0.023438. A negative
  // value too small for six decimals keeps its sign, so -0.0000004 reads "-0.000000". NaN divided
  // by 0 still gets the note, but a NaN divisor does not.
  const struct {
    OperandPair nums;
    std::vector<std::string> cells;
  } cases[] = {
      {{5, -0.0}, {"5.000000", "-0.000000", "5.000000", "5.000000", "-0.000000", note}},
      {{7, NAN}, {"7.000000", "NaN", "NaN", "NaN", "NaN", "NaN"}},
      {{NAN, 0}, {"NaN", "0.000000", "NaN", "NaN", "NaN", note}},
      {{1e308, 1e308}, {big, big, "+Inf", "0.000000", "+Inf", "1.000000"}},
      {{-1e308, 1e308}, {"-" + big, big, "0.000000", "-Inf", "-Inf", "-1.000000"}},
      {{1, 1e-310}, {"1.000000", "0.000000", "1.000000", "1.000000", "0.000000", "+Inf"}},
      {{1, 128}, {"1.000000", "128.000000", "129.000000", "-127.000000", "128.000000", "0.007812"}},
      {{3, 128}, {"3.000000", "128.000000", "131.000000", "-125.000000", "384.000000", "0.023438"}},
      {{-0.0, 1}, {"-0.000000", "1.000000", "1.000000", "-1.000000", "-0.000000", "-0.000000"}},
      {{-0.0000004, 1},
       {"-0.000000", "1.000000", "1.000000", "-1.000000", "-0.000000", "-0.000000"}},
      {{0.1, 0.2}, {"0.100000", "0.200000", "0.300000", "-0.100000", "0.020000", "0.500000"}},
      {{12.3456789, 1},
       {"12.345679", "1.000000", "13.345679", "11.345679", "12.345679", "12.345679"}},
  };
  for (const auto& c : cases) {
    std::string table = resultTable(c.nums);
    EXPECT_EQ(valueCells(table), c.cells) << c.nums[0] << ", " << c.nums[1];
    // The note template is the one indented with tabs.
    EXPECT_EQ(table.find('\t') != std::string::npos, c.cells[5] == note);
  }
}

}  // namespace
}  // namespace calc
