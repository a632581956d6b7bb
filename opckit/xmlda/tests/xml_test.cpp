// The message tree on expat, the writer's escaping and the xsd forms.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "opckit/xmlda/xml_dom.h"
#include "opckit/xmlda/xml_writer.h"
#include "opckit/xmlda/xsd.h"

namespace {

TEST(XmlDom, ResolvesNamespacesOfElementsTypesAndQNames) {
  std::string error;
  auto root = xmlda::parseXml(
      "<a:R xmlns:a=\"urn:a\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" X=\"1\">"
      "<a:V xsi:type=\"xsd:double\">1.5</a:V><a:PropertyNames xmlns:p=\"urn:p\">p:euType</a:PropertyNames>"
      "<a:I ReqType=\"xsd:int\"/></a:R>",
      error);
  ASSERT_TRUE(root) << error;
  EXPECT_EQ(root->ns, "urn:a");
  EXPECT_EQ(root->local, "R");
  EXPECT_EQ(*root->attribute("X"), "1");
  EXPECT_EQ(root->child("urn:a", "V")->xsiType(), "http://www.w3.org/2001/XMLSchema|double");
  EXPECT_EQ(root->child("urn:a", "V")->text, "1.5");
  xmlda::XmlQName property = root->child("urn:a", "PropertyNames")->textQName();
  EXPECT_EQ(property.ns, "urn:p");
  EXPECT_EQ(property.local, "euType");
  EXPECT_EQ(root->child("urn:a", "I")->qnameAttribute("ReqType"), "http://www.w3.org/2001/XMLSchema|int");
}

TEST(XmlDom, FindsChildrenByNameInTheirOrder) {
  std::string error;
  auto root = xmlda::parseXml("<r><a n=\"1\"/><b/><a n=\"2\"/><c:a xmlns:c=\"urn:c\" n=\"3\"/><a n=\"4\"/></r>", error);
  ASSERT_TRUE(root) << error;
  std::string found;
  for (const xmlda::XmlElement* a : root->childrenNamed("", "a")) found += *a->attribute("n");
  EXPECT_EQ(found, "124");
  const std::vector<const xmlda::XmlElement*> inC = root->childrenNamed("urn:c", "a");
  ASSERT_EQ(inC.size(), 1u);
  EXPECT_EQ(inC[0], root->children[3]);
  EXPECT_EQ(root->childrenNamed("", "a").size(), 3u);
  EXPECT_TRUE(root->childrenNamed("", "z").empty());
  EXPECT_TRUE(root->children[1]->childrenNamed("", "a").empty());
}

TEST(XmlDom, RefusesMalformedAndHostileInput) {
  std::string error;
  EXPECT_FALSE(xmlda::parseXml("<a><b></a>", error));
  EXPECT_NE(error.find("line"), std::string::npos);
  EXPECT_FALSE(xmlda::parseXml("<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", error));
  EXPECT_FALSE(xmlda::parseXml("", error));
  xmlda::XmlLimits limits;
  limits.maxDepth = 3;
  EXPECT_FALSE(xmlda::parseXml("<a><b><c><d/></c></b></a>", error, limits));
  limits.maxDepth = 10;
  limits.maxElements = 2;
  EXPECT_FALSE(xmlda::parseXml("<a><b/><c/></a>", error, limits));
}

TEST(XmlDom, KeepsLongTextsAndManyElements) {
  // More than one block of the message's arena: a long text, and elements
  // whose names, attributes and texts are spread over many blocks.
  const std::string longText(10000, 'x');
  std::string message = "<r xmlns=\"urn:a\"><long>" + longText + "</long>";
  for (int i = 0; i < 3000; ++i) {
    std::string n = std::to_string(i);
    message += "<e" + n + " a=\"" + n + "\" xmlns:p=\"urn:p" + n + "\" p:b=\"-" + n + "\">t" + n + "</e" + n + ">";
  }
  message += "</r>";
  std::string error;
  auto root = xmlda::parseXml(message, error);
  ASSERT_TRUE(root) << error;
  ASSERT_EQ(root->children.size(), 3001u);
  EXPECT_EQ(root->child("urn:a", "long")->text, longText);
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    const xmlda::XmlElement& e = *root->children[i + 1];
    ASSERT_EQ(e.local, "e" + n);
    EXPECT_EQ(e.ns, "urn:a");
    EXPECT_EQ(e.text, "t" + n);
    ASSERT_EQ(e.attributes.size(), 2u);
    EXPECT_EQ(*e.attribute("a"), n);
    EXPECT_EQ(e.attributes[1].ns, "urn:p" + n);
    EXPECT_EQ(e.attributes[1].value, "-" + n);
  }
}

// Names and values that stand in the message as they are come out as views
// of it; the others (references, normalised blanks, another encoding, the
// implicit xml prefix) as what expat made of them. Values stay valid when the
// tree is dropped.
TEST(XmlDom, ValuesAreViewsOfTheMessageWhereTheyStandAsTheyAre) {
  struct Case {
    std::string message;
    std::string ns, local, value;
    bool view;
  } cases[] = {
      {"<r a=\"plain\"/>", "", "a", "plain", true},
      {"<r a = 'one \"two\" >' />", "", "a", "one \"two\" >", true},
      {"<r xmlns:p=\"urn:p\" b=\"1\" xmlns=\"urn:d\" p:a=\"x\"/>", "urn:p", "a", "x", true},
      {"<r a=\"\"/>", "", "a", "", true},
      {"<r a=\"x &amp; y\"/>", "", "a", "x & y", false},
      {"<r a=\"&#65;\"/>", "", "a", "A", false},
      {"<r a=\"x\ty\"/>", "", "a", "x y", false},
      {"<r xml:lang=\"de\"/>", "http://www.w3.org/XML/1998/namespace", "lang", "de", true},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r \xE4=\"\xFC\"/>", "", "\xC3\xA4", "\xC3\xBC", false},
  };
  for (const Case& c : cases) {
    std::string error;
    xmlda::XmlDocument doc = xmlda::parseXml(c.message, error);
    ASSERT_TRUE(doc) << c.message << ": " << error;
    const xmlda::XmlAttribute& a = doc->attributes.back();
    EXPECT_EQ(a.ns, c.ns) << c.message;
    EXPECT_EQ(a.local, c.local) << c.message;
    std::string_view value = a.value;
    EXPECT_EQ(value, c.value) << c.message;
    const bool inMessage = value.data() >= c.message.data() && value.data() < c.message.data() + c.message.size();
    EXPECT_EQ(inMessage, c.view) << c.message;
    doc.dropTree();
    EXPECT_FALSE(doc);
    EXPECT_EQ(value, c.value) << c.message;
  }
}

// Likewise texts: one that stands in the message as it is comes out as a
// view of it, the others (references, CDATA, line ends, text around a
// child) as what expat made of them; both stay valid when the tree is
// dropped.
TEST(XmlDom, TextsAreViewsOfTheMessageWhereTheyStandAsTheyAre) {
  struct Case {
    std::string message, text;
    bool view;
  } cases[] = {
      {"<r>plain text</r>", "plain text", true},
      {"<r a=\"1\"> 1.5 </r>", " 1.5 ", true},
      {"<r>x &amp; y</r>", "x & y", false},
      {"<r><![CDATA[<b>]]></r>", "<b>", false},
      {"<r>one\r\ntwo</r>", "one\ntwo", false},
      {"<r>a<b/>c</r>", "ac", false},
      {"<r>\n  <b/>\n</r>", "", false},
      {"<r/>", "", false},
  };
  for (const Case& c : cases) {
    std::string error;
    xmlda::XmlDocument doc = xmlda::parseXml(c.message, error);
    ASSERT_TRUE(doc) << c.message << ": " << error;
    std::string_view text = doc->text;
    EXPECT_EQ(text, c.text) << c.message;
    const bool inMessage = text.data() >= c.message.data() && text.data() < c.message.data() + c.message.size();
    EXPECT_EQ(inMessage, c.view) << c.message;
    doc.dropTree();
    EXPECT_EQ(text, c.text) << c.message;
  }
}

// Elements a taker wants are handed to it whole as they end, with what
// they view still valid afterwards, and are no part of the tree.
TEST(XmlDom, ATakerGetsTheElementsItWantsAndTheTreeKeepsTheRest) {
  struct Taker : xmlda::XmlElementTaker {
    bool wants(std::span<const xmlda::XmlElement* const> open, std::string_view, std::string_view local) override {
      return local == "i" && open.size() == 2 && open[1]->local == "l";
    }
    void take(std::span<const xmlda::XmlElement* const> open, const xmlda::XmlElement& e) noexcept override {
      parents.emplace_back(open.back()->local);
      names.push_back(*e.attribute("n"));
      const xmlda::XmlElement* v = e.child("", "v");
      values.emplace_back(v ? std::string_view(v->text) : std::string_view());
    }
    std::vector<std::string> parents;
    std::vector<std::string_view> names, values;
  } taker;
  std::string error;
  std::string message = "<r><l><i n=\"1\"/><j/><i n=\"a&amp;b\"><v>x&lt;y</v></i></l><i n=\"3\"/></r>";
  for (int i = 0; i < 2000; ++i) message.insert(message.size() - 4, "<i n=\"" + std::to_string(i) + "\"/>");
  auto root = xmlda::parseXml(message, error, {}, &taker);
  ASSERT_TRUE(root) << error;
  ASSERT_EQ(taker.names.size(), 2u) << "only those it wants";
  EXPECT_EQ(taker.parents, (std::vector<std::string>{"l", "l"}));
  EXPECT_EQ(taker.names[1], "a&b");
  EXPECT_EQ(taker.values[1], "x<y");
  const xmlda::XmlElement* list = root->child("", "l");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->children.size(), 1u);
  EXPECT_EQ(list->children.front()->local, "j");
  EXPECT_EQ(root->childrenNamed("", "i").size(), 2001u) << "the others stay";
}

TEST(XmlWriter, EscapesTextAndAttributes) {
  xmlda::XmlWriter out;
  out.open("e").attr("a", "x\"<&>\n\t\r").endAttrs().text("1 < 2 & \"q\"\x01\t\n").close("e");
  EXPECT_EQ(out.str(), "<e a=\"x&quot;&lt;&amp;&gt;&#10;&#9;&#13;\">1 &lt; 2 &amp; \"q\"\t\n</e>");
  // Views of nothing (an attribute the request did not give) write nothing.
  xmlda::XmlWriter empty(0);
  empty.open("e").attr("a", std::string_view()).plainAttr("b", std::string_view()).endAttrs();
  empty.text(std::string_view()).raw(std::string_view()).close("e");
  EXPECT_EQ(empty.take(), "<e a=\"\" b=\"\"></e>");
}

// Whatever bytes reach the writer, the message is well-formed UTF-8 that an
// XML parser takes: well-formed sequences pass, stray bytes become U+FFFD.
TEST(XmlWriter, NeverWritesIllFormedUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"+220.0000;\xB0" "C", "+220.0000;\xEF\xBF\xBD" "C"},
      {"+220.0000;\xC2\xB0" "C", "+220.0000;\xC2\xB0" "C"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xE2\x82<", "a\xEF\xBF\xBD&lt;"},                 // a cut sequence, then escaping
      // An overlong form, a surrogate, a lead byte above U+10FFFF: each byte on its own.
      {"\xC0\xAF\xED\xA0\x80\xF5", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"end\xE2", "end\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    xmlda::XmlWriter out;
    out.open("e").attr("a", c.in).endAttrs().text(c.in).close("e");
    EXPECT_EQ(out.str(), "<e a=\"" + c.out + "\">" + c.out + "</e>") << c.in;
    std::string error;
    const xmlda::XmlDocument parsed = xmlda::parseXml(out.str(), error);
    EXPECT_TRUE(parsed) << c.in << ": " << error;
  }
}

TEST(XmlWriter, GrowsPastItsFirstRoom) {
  // A writer that starts with almost no room: every step that does not fit
  // makes more, and the message comes out whole.
  xmlda::XmlWriter out(4);
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    std::string n = std::to_string(i);
    out.open("Items").attr("ItemName", "a<" + n).plainAttr("N", n).endAttrs().element("T", n + "&").close("Items");
    expected += "<Items ItemName=\"a&lt;" + n + "\" N=\"" + n + "\"><T>" + n + "&amp;</T></Items>";
  }
  out.open("end").closeEmpty().raw(std::string(5000, 'r'));
  expected += "<end/>" + std::string(5000, 'r');
  EXPECT_EQ(out.str(), expected);
  EXPECT_EQ(out.take(), expected);
}

// A long message goes on in pieces of at most a piece's size (a text
// larger than that is one piece of its own), and the pieces in order are
// the message.
TEST(XmlWriter, ALongMessageComesInPiecesThatMakeIt) {
  const std::string huge(3 * xmlda::XmlWriter::kPiece, 'h');
  xmlda::XmlWriter out(100), same(100);
  std::string expected;
  for (int i = 0; i < 40000; ++i) {
    std::string n = std::to_string(i);
    for (xmlda::XmlWriter* w : {&out, &same}) w->open("Items").attr("ItemName", "n" + n + "&").closeEmpty();
    expected += "<Items ItemName=\"n" + n + "&amp;\"/>";
    if (i == 20000) {
      for (xmlda::XmlWriter* w : {&out, &same}) w->raw(huge);
      expected += huge;
    }
  }
  EXPECT_EQ(out.size(), expected.size());
  std::vector<std::string> pieces = out.takePieces();
  ASSERT_GT(pieces.size(), 4u);
  std::string joined;
  for (const std::string& piece : pieces) {
    EXPECT_TRUE(piece.size() <= xmlda::XmlWriter::kPiece || piece.find(huge) != std::string::npos) << piece.size();
    joined += piece;
  }
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(same.take(), expected);
  EXPECT_EQ(out.size(), 0u);
  EXPECT_TRUE(out.takePieces().empty());
}

TEST(Xsd, DoubleValuesAreTheirShortestRoundTripText) {
  // Values met before are written from the texts kept per thread: many
  // values (more than are kept, so they push each other out), each written
  // again in another order, must each give std::to_chars's text.
  std::vector<double> values = {0.0,  -0.0, 0.1, 0.5, 1.0, 100000.0, 1e15, 1e16, 123.456, -2.5e-7,
                                std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::lowest()};
  std::mt19937_64 random(24);
  while (values.size() < 3000) {
    double v = std::bit_cast<double>(random());
    if (std::isfinite(v)) values.push_back(v);
    values.push_back(static_cast<double>(random() % 100000) / 1000);
  }
  auto written = [](double v) {
    xmlda::XmlWriter out;
    xmlda::appendValue(out, SOCmnVariant(v));
    return std::string(out.str());
  };
  auto expected = [](double v) {
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
  };
  for (double v : values) ASSERT_EQ(written(v), expected(v)) << v;
  for (auto v = values.rbegin(); v != values.rend(); ++v) ASSERT_EQ(written(*v), expected(*v)) << *v;
  for (double v : values) {
    const std::string text = written(v);
    double read = 0;
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), read).ec, std::errc());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read), std::bit_cast<std::uint64_t>(v));
  }
}

TEST(Xsd, DateTimesRoundTripAndTakeZones) {
  auto t = xmlda::parseDateTime("2003-05-27T06:16:31.6718750-07:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(xmlda::formatDateTime(*t), "2003-05-27T13:16:31.6718750Z");
  EXPECT_EQ(xmlda::formatDateTime(*xmlda::parseDateTime("1999-12-31T23:59:59")), "1999-12-31T23:59:59.0000000Z");
  EXPECT_FALSE(xmlda::parseDateTime("2003-13-01T00:00:00Z"));
  EXPECT_FALSE(xmlda::parseDateTime("yesterday"));
  EXPECT_FALSE(xmlda::parseDateTime("2003-05-27T06:16:31.Z"));
}

struct TypedCase {
  const char* type;
  const char* text;
  bool ok;
  const char* formatted;
};

class TypedValue : public ::testing::TestWithParam<TypedCase> {};

TEST_P(TypedValue, ParsesByItsXsdType) {
  bool known = false;
  VARTYPE vt = xmlda::vartypeFromXsiType(std::string("http://www.w3.org/2001/XMLSchema|") + GetParam().type, &known);
  ASSERT_TRUE(known);
  SOCmnVariant v;
  EXPECT_EQ(xmlda::parseTypedValue(vt, GetParam().text, v), GetParam().ok);
  if (GetParam().ok) {
    EXPECT_EQ(xmlda::formatValue(v), GetParam().formatted);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TypedValue,
                         ::testing::Values(TypedCase{"double", "3.402823E+38", true, "3.402823e+38"},
                                           TypedCase{"double", "1,5", false, ""},
                                           TypedCase{"float", "0.1", true, "0.1"},
                                           TypedCase{"int", "2147483647", true, "2147483647"},
                                           TypedCase{"int", "2147483648", false, ""},
                                           TypedCase{"unsignedInt", "4294967295", true, "4294967295"},
                                           TypedCase{"byte", "-129", false, ""},
                                           TypedCase{"boolean", "1", true, "true"},
                                           TypedCase{"boolean", "yes", false, ""},
                                           TypedCase{"string", " a b ", true, " a b "},
                                           TypedCase{"dateTime", "2020-01-02T03:04:05Z", true,
                                                     "2020-01-02T03:04:05.0000000Z"}));

TEST(Xsd, UnknownTypesAndQualities) {
  bool known = true;
  xmlda::vartypeFromXsiType("http://www.w3.org/2001/XMLSchema|base64Binary", &known);
  EXPECT_FALSE(known);
  xmlda::vartypeFromXsiType("urn:other|double", &known);
  EXPECT_FALSE(known);
  EXPECT_EQ(xmlda::qualityFieldName(OPC_QUALITY_GOOD), "good");
  EXPECT_EQ(xmlda::qualityFieldName(OPC_QUALITY_DEVICE_FAILURE), "badDeviceFailure");
  EXPECT_EQ(xmlda::qualityFieldName(OPC_QUALITY_BAD), "bad");
  EXPECT_EQ(xmlda::limitFieldName(OPC_QUALITY_GOOD | 2), "high");
  EXPECT_EQ(xmlda::resultName(OPC_E_UNKNOWNITEMID), "E_UNKNOWNITEMNAME");
  EXPECT_EQ(xmlda::resultName(E_TIMEDOUT), "E_TIMEDOUT");
}

}  // namespace
