// The whole IPTC Photo Metadata Standard: every RDF form of a structure,
// languages, numbers and dates from XMP; IIM's datasets and conversions;
// the reconciliation; refused packets said; bounds on crafted input.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "iptc/values_of.hpp"
#include "jpeg_builder.hpp"
#include "picmeta/fields.hpp"
#include "picmeta/iptc.hpp"
#include "picmeta/metadata.hpp"

namespace {

using namespace testing_jpeg;
using picmeta::MetadataReader;
using picmeta::ReadMode;

// A packet whose one description holds `body`, with the standard's
// namespaces bound; `attributes` go on the description.
std::string packet(std::string_view body, std::string_view attributes = "") {
  // Body and attributes go in as they are, with nothing escaped, so a case can pass broken XML on
  // purpose. The literal leaves the description's start tag open and ends in a space, which parts
  // the last namespace from the first attribute; the tag is closed only after `attributes`.
  std::string p =
      R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
      R"(<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/")"
      R"( xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/")"
      R"( xmlns:Iptc4xmpCore="http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/")"
      R"( xmlns:Iptc4xmpExt="http://iptc.org/std/Iptc4xmpExt/2008-02-29/")"
      R"( xmlns:plus="http://ns.useplus.org/ldf/xmp/1.0/" xmlns:xmp="http://ns.adobe.com/xap/1.0/")"
      R"( xmlns:xmpRights="http://ns.adobe.com/xap/1.0/rights/" xmlns:exif="http://ns.adobe.com/exif/1.0/" )";
  p += attributes;
  p += '>';
  p += body;
  p += "</rdf:Description></rdf:RDF></x:xmpmeta>";
  return p;
}

Bytes app1_xmp(std::string_view p) {
  // The identifier before the packet is 28 characters and a NUL. The length 29 is given because a
  // string_view made from the bare literal would stop before the NUL, and the signature that marks
  // an APP1 segment as XMP would be incomplete.
  return segment(0xE1,
                 cat({bytes(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29)), bytes(p)}));
}

std::string iptc_json(const Bytes &file, ReadMode mode = ReadMode::merged) {
  // read_memory returns something that tests false on success. A new reader for each call keeps
  // one reading out of the next; tests about reuse hold a reader of their own.
  MetadataReader reader(mode);
  EXPECT_FALSE(reader.read_memory(file));
  return picmeta::to_json(reader.iptc());
}

// Reads the packet four times: as a file of its own, then inside a JPEG in each of three modes.
// That JPEG has no IIM, so merged must give the same as xmp, and iim an empty object. The packet
// has to fit one APP1 segment, whose 16-bit length allows less than 64 KiB.
std::string xmp_iptc(std::string_view body, std::string_view attributes = "") {
  const std::string p = packet(body, attributes);
  const std::string as_file = iptc_json(bytes(p), ReadMode::xmp);
  // A JPEG's packet reads as the packet file does, in every mode but iim.
  const Bytes jpeg_file = jpeg({app1_xmp(p)});
  EXPECT_EQ(iptc_json(jpeg_file, ReadMode::xmp), as_file);
  EXPECT_EQ(iptc_json(jpeg_file, ReadMode::merged), as_file);
  EXPECT_EQ(iptc_json(jpeg_file, ReadMode::iim), "{}");
  return as_file;
}

struct XmpCase {
  const char *name;
  std::string body;
  // The whole JSON, so a property too many fails a case just as a missing one does.
  std::string want;
  std::string attributes = "";
};

class IptcXmp : public testing::TestWithParam<XmpCase> {};

TEST_P(IptcXmp, ReadsAsTheStandardSays) {
  const XmpCase &c = GetParam();
  EXPECT_EQ(xmp_iptc(c.body, c.attributes), c.want);
}

// One region whose parts are read by different rules: rId as text, the boundary as a structure
// with a list of vertices, name and description by language, the persons as a list. The vertex
// mixes notations: 0.25 is a decimal, 1/2 a rational that reads as 0.5.
const std::string region =
    R"(<Iptc4xmpExt:ImageRegion><rdf:Bag><rdf:li rdf:parseType="Resource">)"
    R"(<Iptc4xmpExt:rId>r1</Iptc4xmpExt:rId>)"
    R"(<Iptc4xmpExt:RegionBoundary rdf:parseType="Resource"><Iptc4xmpExt:rbShape>polygon</Iptc4xmpExt:rbShape>)"
    R"(<Iptc4xmpExt:rbVertices><rdf:Seq><rdf:li rdf:parseType="Resource"><Iptc4xmpExt:rbX>0.25</Iptc4xmpExt:rbX>)"
    R"(<Iptc4xmpExt:rbY>1/2</Iptc4xmpExt:rbY></rdf:li></rdf:Seq></Iptc4xmpExt:rbVertices></Iptc4xmpExt:RegionBoundary>)"
    R"(<Iptc4xmpExt:PersonInImage><rdf:Bag><rdf:li>Anna</rdf:li></rdf:Bag></Iptc4xmpExt:PersonInImage>)"
    R"(<dc:description><rdf:Alt><rdf:li xml:lang="x-default">In the region</rdf:li></rdf:Alt></dc:description>)"
    R"(<Iptc4xmpExt:Name><rdf:Alt><rdf:li xml:lang="x-default">Face</rdf:li></rdf:Alt></Iptc4xmpExt:Name>)"
    R"(</rdf:li></rdf:Bag></Iptc4xmpExt:ImageRegion>)";

// Items that yield no field vanish from a list of structures: of six locations, `plain` and the
// one with only dc:title are dropped, A to D stay. An empty item stays in a list of texts, but an
// empty language entry is left out, and of two `de` entries the first counts. A coordinate adds
// minutes as sixtieths and turns negative for S and W: 48,30S gives -(48 + 30/60) = -48.5. A value
// that does not fit its type, such as 12.5 for a whole number, 1/0 or 30 February, is left out.
INSTANTIATE_TEST_SUITE_P(
    Forms, IptcXmp,
    testing::Values(
        XmpCase{
            "StructureAsParseTypeResource",
            R"(<Iptc4xmpCore:CreatorContactInfo rdf:parseType="Resource"><Iptc4xmpCore:CiAdrCity>Ulm</Iptc4xmpCore:CiAdrCity>)"
            R"(<Iptc4xmpCore:CiAdrCtry>DE</Iptc4xmpCore:CiAdrCtry></Iptc4xmpCore:CreatorContactInfo>)",
            R"({"creatorContactInfo":{"city":"Ulm","country":"DE"}})"},
        XmpCase{
            "StructureAsDescription",
            R"(<Iptc4xmpCore:CreatorContactInfo><rdf:Description><Iptc4xmpCore:CiAdrCity>Ulm</Iptc4xmpCore:CiAdrCity>)"
            R"(</rdf:Description></Iptc4xmpCore:CreatorContactInfo>)",
            R"({"creatorContactInfo":{"city":"Ulm"}})"},
        XmpCase{
            "StructureAsAttributesOfTheProperty",
            R"(<Iptc4xmpCore:CreatorContactInfo Iptc4xmpCore:CiAdrCity="Ulm" Iptc4xmpCore:CiUrlWork="https://x.example/"/>)",
            R"({"creatorContactInfo":{"city":"Ulm","weburlwork":"https://x.example/"}})"},
        XmpCase{
            "StructureAsAttributesOfItsDescription",
            R"(<Iptc4xmpCore:CreatorContactInfo><rdf:Description Iptc4xmpCore:CiAdrCity="Ulm"/></Iptc4xmpCore:CreatorContactInfo>)",
            R"({"creatorContactInfo":{"city":"Ulm"}})"},
        XmpCase{
            "ListOfStructuresInEveryForm",
            R"(<Iptc4xmpExt:LocationShown><rdf:Bag><rdf:li rdf:parseType="Resource"><Iptc4xmpExt:City>A</Iptc4xmpExt:City></rdf:li>)"
            R"(<rdf:li><rdf:Description Iptc4xmpExt:City="B"/></rdf:li><rdf:li Iptc4xmpExt:City="C"/><rdf:li>plain</rdf:li>)"
            R"(<rdf:li rdf:parseType="Resource"><dc:title>no field of it</dc:title></rdf:li>)"
            R"(<rdf:li><rdf:Description><Iptc4xmpExt:City>D</Iptc4xmpExt:City></rdf:Description></rdf:li></rdf:Bag></Iptc4xmpExt:LocationShown>)",
            R"({"locationsShown":[{"city":"A"},{"city":"B"},{"city":"C"},{"city":"D"}]})"},
        XmpCase{
            "OneStructureWhereAListBelongs",
            R"(<Iptc4xmpExt:LocationCreated rdf:parseType="Resource"><Iptc4xmpExt:City>A</Iptc4xmpExt:City></Iptc4xmpExt:LocationCreated>)",
            R"({"locationCreated":[{"city":"A"}]})"},
        XmpCase{
            "ArrayInsideParseTypeResource",
            R"(<Iptc4xmpExt:PersonInImage rdf:parseType="Resource"><rdf:Bag><rdf:li>P</rdf:li><rdf:li></rdf:li></rdf:Bag></Iptc4xmpExt:PersonInImage>)",
            R"({"personInImageNames":["P",""]})"},
        XmpCase{
            "LanguagesInDocumentOrder",
            R"(<dc:title><rdf:Alt><rdf:li xml:lang="de">Titel</rdf:li><rdf:li>Default</rdf:li><rdf:li xml:lang="de">Zweiter</rdf:li>)"
            R"(<rdf:li xml:lang="fr"></rdf:li><rdf:li xml:lang="en-GB">Title</rdf:li></rdf:Alt></dc:title>)",
            R"({"title":{"de":"Titel","x-default":"Default","en-GB":"Title"}})"},
        XmpCase{
            "LanguagesFromASimpleValueAndABag",
            R"(<Iptc4xmpCore:AltTextAccessibility>Alt</Iptc4xmpCore:AltTextAccessibility>)"
            R"(<dc:description><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li></rdf:Bag></dc:description>)",
            R"({"altTextAccessibility":{"x-default":"Alt"},"description":{"x-default":"a; b"}})"},
        XmpCase{
            "TextsByTheTextRule",
            R"(<photoshop:Headline><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li></rdf:Bag></photoshop:Headline>)"
            R"(<photoshop:Credit><rdf:Alt><rdf:li xml:lang="de">d</rdf:li><rdf:li xml:lang="X-DEFAULT">x</rdf:li></rdf:Alt></photoshop:Credit>)"
            R"(<xmpRights:WebStatement rdf:resource="https://rights.example/"/><photoshop:Source></photoshop:Source>)",
            R"({"creditLine":"x","headline":"a; b","webstatementRights":"https://rights.example/"})"},
        XmpCase{"AttributeProperties", "", R"({"aISystemUsed":"Gen","captionWriter":"Eve"})",
                R"(Iptc4xmpExt:AISystemUsed="Gen" photoshop:CaptionWriter="Eve")"},
        XmpCase{"ThePropertyMetLastCounts", R"(<photoshop:Headline>second</photoshop:Headline>)",
                R"({"headline":"second"})", R"(photoshop:Headline="first")"},
        XmpCase{
            "Numbers",
            R"(<Iptc4xmpExt:MaxAvailHeight> 1080 </Iptc4xmpExt:MaxAvailHeight><Iptc4xmpExt:MaxAvailWidth>12.5</Iptc4xmpExt:MaxAvailWidth>)"
            R"(<xmp:Rating>-1</xmp:Rating><Iptc4xmpExt:ModelAge><rdf:Bag><rdf:li>25</rdf:li><rdf:li>x</rdf:li><rdf:li>+30</rdf:li></rdf:Bag></Iptc4xmpExt:ModelAge>)",
            R"({"imageRating":-1,"maxAvailHeight":1080,"modelAges":[25,30]})"},
        XmpCase{
            "CoordinatesAndRationals",
            R"(<Iptc4xmpExt:LocationCreated><rdf:Bag><rdf:li rdf:parseType="Resource"><exif:GPSLatitude>48,30S</exif:GPSLatitude>)"
            R"(<exif:GPSLongitude>9,15,0W</exif:GPSLongitude><exif:GPSAltitude>4781/10</exif:GPSAltitude>)"
            R"(<exif:GPSAltitudeRef>0</exif:GPSAltitudeRef></rdf:li><rdf:li rdf:parseType="Resource"><exif:GPSLatitude>N48</exif:GPSLatitude>)"
            R"(<exif:GPSAltitude>1/0</exif:GPSAltitude><exif:GPSLongitude>2.75</exif:GPSLongitude></rdf:li></rdf:Bag></Iptc4xmpExt:LocationCreated>)",
            R"({"locationCreated":[{"gpsAltitude":478.1,"gpsAltitudeRef":0,"gpsLongitude":-9.25,"gpsLatitude":-48.5},{"gpsLongitude":2.75}]})"},
        XmpCase{
            "DatesChecked",
            R"(<photoshop:DateCreated>2024-02-30</photoshop:DateCreated><Iptc4xmpExt:ArtworkOrObject><rdf:Bag>)"
            R"(<rdf:li Iptc4xmpExt:AODateCreated="1924-03-22T00:23:02Z"/><rdf:li Iptc4xmpExt:AODateCreated="1924:03:22"/></rdf:Bag></Iptc4xmpExt:ArtworkOrObject>)",
            R"({"artworkOrObjects":[{"dateCreated":"1924-03-22T00:23:02Z"}]})"},
        XmpCase{
            "RegionsHoldOtherProperties", region,
            R"({"imageRegion":[{"regionBoundary":{"rbShape":"polygon","rbVertices":[{"rbX":0.25,"rbY":0.5}]},)"
            R"("rId":"r1","name":{"x-default":"Face"},"description":{"x-default":"In the region"},"personInImageNames":["Anna"]}]})"},
        XmpCase{
            "OtherPropertiesAreNotTheStandards",
            R"(<photoshop:Category>NAT</photoshop:Category><dc:Title>wrong case</dc:Title><Iptc4xmpExt:Unknown>u</Iptc4xmpExt:Unknown>)",
            "{}"}),
    [](const testing::TestParamInfo<XmpCase> &i) { return std::string(i.param.name); });

TEST(IptcValues, DatesAndNumbersByTheirRules) {
  using picmeta::iptc::is_xmp_date;
  // Accepted from the year alone down to fractions of a second, the zone being optional once there
  // is a time. 29 February passes in 2024, and in 2000, a leap year because 400 divides it.
  for (const char *ok : {"2024", "2024-02", "2024-02-29", "2024-02-29T23:59", "2024-02-29T23:59:59",
                         "2024-02-29T23:59:59.123", "2024-02-29T23:59Z",
                         "2024-02-29T10:00:00+14:00", "2000-02-29T10:00-05:30"})
    EXPECT_TRUE(is_xmp_date(ok)) << ok;
  // Refused are days the month lacks (29 February 2023, 31 April), 24:00, an hour without minutes,
  // and a zone without a time or without its colon. A fraction needs seconds, so 10:00.5 fails
  // although 23:59:59.123 passes above.
  for (const char *bad :
       {"", "24", "2023-02-29", "2024-13", "2024-00-10", "2024-04-31", "2024-02-29T24:00",
        "2024-02-29T10", "2024-02-29T10:60", "2024-02-29T10:00:60", "2024-02-29T10:00.5",
        "2024-02-29T10:00+24:00", "2024-02-29T10:00+0100", "2024-02-29Z", "2024:02:29",
        "2024-02-29 10:00", "2024-02-29T10:00:00."})
    EXPECT_FALSE(is_xmp_date(bad)) << bad;
  using picmeta::iptc::number_of;
  // The second argument says whether a coordinate is accepted as well. Surrounding blanks, here a
  // tab and a space, do not count.
  EXPECT_EQ(number_of("\t-1.5e2 ", false), -150.0);
  EXPECT_EQ(number_of("3/4", false), 0.75);
  EXPECT_EQ(number_of("10,30.5N", true), 10.0 + 30.5 / 60);
  // None of these is a plain decimal or a usable rational: inf, nan and hexadecimal, which C's
  // strtod would take, are refused, and so is a division by zero. 10,30N is a coordinate, which
  // `false` does not allow.
  for (const char *bad : {"", "inf", "nan", "0x10", "1,5", "1/0", "1 2", "10,30N"})
    EXPECT_FALSE(number_of(bad, false).has_value()) << bad;
  // Once the minutes have a fraction, seconds may not follow.
  EXPECT_FALSE(number_of("10,30.5,1N", true).has_value());
  // The letter already gives the direction, so a minus sign beside it is refused.
  EXPECT_FALSE(number_of("-10,30N", true).has_value());
  // A whole number must be written as one, so 1.0 is refused. The long row of nines on the next
  // line exceeds what 64 bits can hold, and the result is then empty instead of a wrapped or
  // clamped number.
  EXPECT_FALSE(picmeta::iptc::integer_of("1.0").has_value());
  EXPECT_FALSE(picmeta::iptc::integer_of("99999999999999999999").has_value());
  EXPECT_EQ(picmeta::iptc::integer_of(" -7 "), -7);
}

// The nineteen fields' rows take their datasets and XMP names from the
// standard's table: what they always held.
TEST(IptcValues, TheFieldTableIsAViewOnTheStandard) {
  struct Row {
    int dataset;
    std::string_view ns, name;
  };
  const std::string_view dc = picmeta::xmp_dc, ps = picmeta::xmp_photoshop;
  const Row rows[] = {{120, dc, "description"},   {105, ps, "Headline"},
                      {122, ps, "CaptionWriter"}, {40, ps, "Instructions"},
                      {80, dc, "creator"},        {85, ps, "AuthorsPosition"},
                      {110, ps, "Credit"},        {115, ps, "Source"},
                      {5, dc, "title"},           {55, ps, "DateCreated"},
                      {90, ps, "City"},           {95, ps, "State"},
                      {101, ps, "Country"},       {103, ps, "TransmissionReference"},
                      {10, ps, "Urgency"},        {116, dc, "rights"},
                      {15, ps, "Category"},       {20, ps, "SupplementalCategories"},
                      {25, dc, "subject"}};
  // The loop runs to field_count and uses the same index for `rows`: a field added to the table
  // needs a row at the same place here, or the index runs past the end.
  for (std::size_t i = 0; i < picmeta::field_count; ++i) {
    EXPECT_EQ(picmeta::field_table[i].dataset, rows[i].dataset) << i;
    EXPECT_EQ(picmeta::field_table[i].xmp_namespace, rows[i].ns) << i;
    EXPECT_EQ(picmeta::field_table[i].xmp_name, rows[i].name) << i;
  }
}

Bytes iim_block() {
  return cat({iim(4, "000:Actuality"), iim(12, "IPTC:10020251:::"), iim(12, "10020252"),
              iim(12, "bad"), iim(55, "20240521"), iim(60, "142501+0200"), iim(80, "A"),
              iim(80, "B"), iim(5, "IIM title"), iim(100, "DEU"), iim(92, "Sub\r"), iim(90, "Ulm"),
              iim(90, "Bonn"), iim(116, "\xA9 Anna"), iim(15, "NAT")});
}

TEST(IptcIim, DatasetsAndTheirConversions) {
  const Bytes file = jpeg({app13(resource(0x0404, iim_block()))});
  EXPECT_EQ(
      iptc_json(file, ReadMode::iim),
      R"({"cityName":"Bonn","copyrightNotice":{"x-default":"© Anna"},"countryCode":"DEU","creatorNames":["A","B"],)"
      R"("dateCreated":"2024-05-21T14:25:01+02:00","intellectualGenre":"Actuality","subjectCodes":["10020251","10020252"],)"
      R"("sublocationName":"Sub\r\n","title":{"x-default":"IIM title"}})");
  // A time without a zone, a time that is none, a long one.
  const auto date = [](std::string_view time) {
    MetadataReader reader(ReadMode::iim);
    EXPECT_FALSE(reader.read_memory(
        jpeg({app13(resource(0x0404, cat({iim(55, "19991231"), iim(60, time)})))})));
    // Copied into a string, since the reader is gone once the lambda returns.
    return std::string(reader.iptc().get("dateCreated").text());
  };
  EXPECT_EQ(date("235959"), "1999-12-31T23:59:59");
  // Hour 24 makes the time unusable, and the date then stands alone.
  EXPECT_EQ(date("245959"), "1999-12-31");
  // Only the first eleven characters of the time count, six digits and a zone of five; the ten
  // thousand nines after them change nothing.
  EXPECT_EQ(date("101010-0530" + std::string(10000, '9')), "1999-12-31T10:10:10-05:30");
}

TEST(IptcReconcile, IimByTheDigestAndLanguagesKept) {
  // Shares the title and the city with iim_block(), and adds what the block does not give: a
  // German title and an event.
  const std::string xmp = packet(
      R"(<dc:title><rdf:Alt><rdf:li xml:lang="x-default">XMP title</rdf:li><rdf:li xml:lang="de">Titel</rdf:li></rdf:Alt></dc:title>)"
      R"(<photoshop:City>Köln</photoshop:City><Iptc4xmpExt:Event>Fair</Iptc4xmpExt:Event>)");
  const Bytes block = iim_block();
  // No digest: XMP wins where it has the property.
  EXPECT_EQ(
      iptc_json(jpeg({app13(resource(0x0404, block)), app1_xmp(xmp)})),
      R"({"cityName":"Köln","copyrightNotice":{"x-default":"© Anna"},"countryCode":"DEU","creatorNames":["A","B"],)"
      R"("dateCreated":"2024-05-21T14:25:01+02:00","eventName":{"x-default":"Fair"},"intellectualGenre":"Actuality",)"
      R"("subjectCodes":["10020251","10020252"],"sublocationName":"Sub\r\n","title":{"x-default":"XMP title","de":"Titel"}})");
  // A digest of other bytes: IIM wins; the title keeps XMP's German.
  const Bytes stale = cat({resource(0x0404, block), resource(0x0425, Bytes(16, 0xAB))});
  // Sixteen equal bytes in resource 0x0425 are not the MD5 digest of the block, a sign that the
  // IIM was changed after the XMP was written. The city and the default title therefore come from
  // IIM, while the German title and the event stay.
  EXPECT_EQ(
      iptc_json(jpeg({app13(stale), app1_xmp(xmp)})),
      R"({"cityName":"Bonn","copyrightNotice":{"x-default":"© Anna"},"countryCode":"DEU","creatorNames":["A","B"],)"
      R"("dateCreated":"2024-05-21T14:25:01+02:00","eventName":{"x-default":"Fair"},"intellectualGenre":"Actuality",)"
      R"("subjectCodes":["10020251","10020252"],"sublocationName":"Sub\r\n","title":{"x-default":"IIM title","de":"Titel"}})");
  // --xmp: the XMP alone.
  EXPECT_EQ(
      iptc_json(jpeg({app13(stale), app1_xmp(xmp)}), ReadMode::xmp),
      R"({"cityName":"Köln","eventName":{"x-default":"Fair"},"title":{"x-default":"XMP title","de":"Titel"}})");
}

// Where the embedded XMP gives every property read, the result is its
// values whole; the same reader then reads a file whose IIM adds one, and
// one whose stale digest makes IIM win (a property of IIM's that IIM lacks
// is then absent).
TEST(IptcReconcile, XmpGivingEveryPropertyTakenWholeThenMixed) {
  const std::string xmp =
      packet(R"(<photoshop:City>Köln</photoshop:City>)"
             R"(<dc:title><rdf:Alt><rdf:li xml:lang="x-default">T</rdf:li></rdf:Alt></dc:title>)");
  // One reader for all three files, so anything kept from one of them would show in the next
  // result.
  MetadataReader reader;
  ASSERT_FALSE(reader.read_memory(jpeg({app13(resource(0x0404, iim(90, "Bonn"))), app1_xmp(xmp)})));
  EXPECT_EQ(picmeta::to_json(reader.iptc()), R"({"cityName":"Köln","title":{"x-default":"T"}})");
  ASSERT_FALSE(reader.read_memory(
      jpeg({app13(resource(0x0404, cat({iim(90, "Bonn"), iim(101, "Germany")}))), app1_xmp(xmp)})));
  EXPECT_EQ(picmeta::to_json(reader.iptc()),
            R"({"cityName":"Köln","countryName":"Germany","title":{"x-default":"T"}})");
  // The city now comes from IIM, and the title goes: IIM has a dataset for it, 5, but this block
  // does not hold one. The event in the test above stays because the block's datasets have no
  // counterpart to it.
  ASSERT_FALSE(reader.read_memory(
      jpeg({app13(cat({resource(0x0404, iim(90, "Bonn")), resource(0x0425, Bytes(16, 0xAB))})),
            app1_xmp(xmp)})));
  EXPECT_EQ(picmeta::to_json(reader.iptc()), R"({"cityName":"Bonn"})");
}

struct RefusedCase {
  const char *name;
  std::string packet;
  const char *warning;
};

class IptcRefused : public testing::TestWithParam<RefusedCase> {};

// The read itself succeeds, since a refused packet is a warning and not an error. Nothing of the
// packet is used, not even a city that came before the fault, as in TooDeep.
TEST_P(IptcRefused, IsSaidAsAWarning) {
  const RefusedCase &c = GetParam();
  MetadataReader reader;
  ASSERT_FALSE(reader.read_memory(jpeg({app1_xmp(c.packet)})));
  EXPECT_FALSE(reader.sources().xmp);
  EXPECT_TRUE(reader.iptc().empty());
  ASSERT_EQ(reader.warnings().size(), 1u);
  EXPECT_EQ(reader.warnings()[0], c.warning);
  // The next file starts without it.
  ASSERT_FALSE(
      reader.read_memory(jpeg({app1_xmp(packet("<photoshop:City>Ulm</photoshop:City>"))})));
  EXPECT_TRUE(reader.warnings().empty());
  EXPECT_EQ(picmeta::to_json(reader.iptc()), R"({"cityName":"Ulm"})");
}

// The city comes before the nesting, so a refusal that kept what had been read so far would show
// it. Four elements enclose the `a` elements (xmpmeta, RDF, Description and X), so nested(100)
// reaches 104 levels against the 100 allowed.
std::string nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) open += "<a>", close += "</a>";
  return packet(R"(<photoshop:City>Ulm</photoshop:City><Iptc4xmpExt:X>)" + open + close +
                "</Iptc4xmpExt:X>");
}

// Each packet has one fault. The NUL goes in at offset 200, among the namespace declarations;
// NotWellFormed closes its city under another name; the byte FF occurs nowhere in UTF-8. The
// warnings are compared word for word, so a change to their text has to be made here too.
INSTANTIATE_TEST_SUITE_P(
    Packets, IptcRefused,
    testing::Values(
        RefusedCase{
            "CutByANulByte",
            packet("<photoshop:City>Ulm</photoshop:City>").insert(200, std::string(1, '\0')),
            "XMP packet refused: cut short by a NUL byte"},
        RefusedCase{"NotWellFormed", packet("<photoshop:City>Ulm</photoshop:Cty>"),
                    "XMP packet refused: not well-formed XML"},
        RefusedCase{"Doctype", "<!DOCTYPE x>" + packet("<photoshop:City>Ulm</photoshop:City>"),
                    "XMP packet refused: it holds a DOCTYPE declaration"},
        RefusedCase{"TooDeep", nested(100),
                    "XMP packet refused: elements nested deeper than 100 levels"},
        RefusedCase{"NotUtf8", packet("<photoshop:City>\xFF</photoshop:City>"),
                    "XMP packet refused: not valid in its encoding"}),
    [](const testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

// Crafted floods: bounded, what was found stands, a bound reached said.
TEST(IptcBounds, ManyItemsAndLanguages) {
  std::string items;
  // At 18 characters an item this comes to 1.8 million bytes, far beyond what one JPEG segment
  // holds, so the packet is read as a file of its own.
  for (int i = 0; i < 100000; ++i) items += "<rdf:li>n</rdf:li>";
  MetadataReader reader;
  ASSERT_FALSE(reader.read_memory(bytes(packet(
      "<photoshop:City>Ulm</photoshop:City><Iptc4xmpExt:PersonInImage><rdf:Bag>" + items +
      "</rdf:Bag></Iptc4xmpExt:PersonInImage><photoshop:Headline>after</photoshop:Headline>"))));
  // Reaching the bound does not fail the read: the limit is reported, the city before the flood
  // stands, and of the 100,000 names more than 60,000 but fewer than 65,536 are kept.
  EXPECT_TRUE(reader.reached(picmeta::Limit::values));
  const picmeta::IptcValues &v = reader.iptc();
  EXPECT_EQ(v.get("cityName").text(), "Ulm");
  EXPECT_FALSE(v.has("headline"));  // passed over with the rest
  EXPECT_GT(v.get("personInImageNames").size(), 60000u);
  EXPECT_LT(v.get("personInImageNames").size(), 65536u);

  // 20,000 languages, each once: all of them, in order, x-default first.
  std::string langs = R"(<rdf:li xml:lang="x-default">d</rdf:li>)";
  // i % 10000 writes the tags l0 to l9999 twice over. The first entry of a language counts, so the
  // second round adds nothing and the size comes to 10,000 plus x-default, 10,001.
  for (int i = 0; i < 20000; ++i)
    langs += R"(<rdf:li xml:lang="l)" + std::to_string(i % 10000) + R"(">t</rdf:li>)";
  ASSERT_FALSE(
      reader.read_memory(bytes(packet("<Iptc4xmpCore:AltTextAccessibility><rdf:Alt>" + langs +
                                      "</rdf:Alt></Iptc4xmpCore:AltTextAccessibility>"))));
  EXPECT_EQ(reader.limits(), 0u);
  const picmeta::IptcValue alt = reader.iptc().get("altTextAccessibility");
  EXPECT_EQ(alt.size(), 10001u);
  EXPECT_EQ(alt.key(0), "x-default");
  EXPECT_EQ(alt.language("l9999"), "t");
  // A language that is not there falls back to x-default, whose text is d.
  EXPECT_EQ(alt.language("none"), "d");
}

// Records nested in each other's data: 64 KiB of IIM hold gigabytes of
// list items; the standard's lists stop at the list bound and say so.
TEST(IptcBounds, NestedIimRecordsStopAtTheListBound) {
  MetadataReader reader(ReadMode::iim);
  ASSERT_FALSE(
      reader.read_memory(jpeg({app13(resource(0x0404, dense_nested_records(60000, 80)))})));
  EXPECT_TRUE(reader.reached(picmeta::Limit::values));
  EXPECT_GT(reader.iptc().get("creatorNames").size(), 10u);
}

TEST(IptcBounds, RegionsNestedInRegions) {
  std::string body;
  // Each round opens three elements that stay open, so twenty regions and the three elements
  // around them make 63 levels, 64 with the innermost rId. That stays under the 100 allowed; many
  // more regions would have the packet refused instead.
  for (int i = 0; i < 20; ++i)
    body +=
        R"(<Iptc4xmpExt:ImageRegion><rdf:Bag><rdf:li rdf:parseType="Resource"><Iptc4xmpExt:rId>r</Iptc4xmpExt:rId>)";
  for (int i = 0; i < 20; ++i) body += "</rdf:li></rdf:Bag></Iptc4xmpExt:ImageRegion>";
  MetadataReader reader(ReadMode::xmp);
  ASSERT_FALSE(reader.read_memory(bytes(packet(body))));
  picmeta::IptcValue v = reader.iptc().get("imageRegion");
  int depth = 1;
  // Steps from a region to the one inside it. Counting starts at 1 for the outermost, and the
  // innermost holds no further region, so nineteen steps end at 20.
  while (v.item(0).has("imageRegion")) {
    v = v.item(0).get("imageRegion");
    ++depth;
  }
  EXPECT_EQ(depth, 20);
}

}  // namespace
