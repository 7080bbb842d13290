// The IPTC Photo Metadata Standard 2025.1 as data: every property and
// every structure's fields, as its TechReference (IPTC, CC BY 4.0) gives them.
// Written by tools/iptc_table.py from iptc-pmd-techreference_2025.1.json;
// do not edit (the test iptc_table checks it against the JSON).
// clang-format off
#ifndef PICMETA_IPTC_STANDARD_HPP
#define PICMETA_IPTC_STANDARD_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace picmeta::iptc {

// The XMP namespaces of the standard's properties.
inline constexpr std::string_view ns_dc = "http://purl.org/dc/elements/1.1/";
inline constexpr std::string_view ns_photoshop = "http://ns.adobe.com/photoshop/1.0/";
inline constexpr std::string_view ns_Iptc4xmpCore = "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/";
inline constexpr std::string_view ns_Iptc4xmpExt = "http://iptc.org/std/Iptc4xmpExt/2008-02-29/";
inline constexpr std::string_view ns_plus = "http://ns.useplus.org/ldf/xmp/1.0/";
inline constexpr std::string_view ns_xmpRights = "http://ns.adobe.com/xap/1.0/rights/";
inline constexpr std::string_view ns_xmp = "http://ns.adobe.com/xap/1.0/";
inline constexpr std::string_view ns_exif = "http://ns.adobe.com/exif/1.0/";

// A property's kind of value: text, number, structure (or language
// alternative), or any property of the standard ($anypmdproperty).
enum class Datatype : std::uint8_t { string, number, structure, any };
// Its format: alt_lang a text in several languages; date_time an XMP date;
// uri, url texts; integer a whole number; plain anything else (a
// structure's format is its `structure`).
enum class Format : std::uint8_t { plain, alt_lang, date_time, uri, url, integer };
enum class Occurrence : std::uint8_t { single, multi };

// A property of the standard, or a field of one of its structures.
struct Property {
  std::string_view id;     // the TechReference's JSON id ("cityName")
  std::string_view name;   // "City (legacy)"
  std::string_view label;  // "City"
  std::string_view xmp_namespace;  // empty for none
  std::string_view xmp_name;
  std::uint8_t iim_record;   // 0 for none
  std::uint8_t iim_dataset;
  std::uint16_t exif_tag;    // 0 for none
  Datatype datatype;
  Format format;
  std::string_view dataformat;  // as the TechReference writes it
  std::int8_t structure;        // index in `structures`, or -1
  Occurrence occurrence;
  std::string_view sortorder;
  std::int16_t xmp_key;         // index in `xmp_names`, or -1
};

// A structure: its fields are structure_fields[first, first + count).
struct Structure {
  std::string_view name;
  std::uint16_t first;
  std::uint16_t count;
};

// An XMP property name: namespace URI and local name.
struct XmpName {
  std::string_view ns;
  std::string_view local;
};

// The top-level properties, in their sort order.
inline constexpr std::array<Property, 66> properties{{
    {"additionalModelInfo", "Additional Model Information", "Additional model info", ns_Iptc4xmpExt, "AddlModelInfo", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp100", 38},
    {"aIPromptInformation", "AI Prompt Information", "AI Prompt Information", ns_Iptc4xmpExt, "AIPromptInformation", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp110", 16},
    {"aIPromptWriterNam", "AI Prompt Writer Name", "AI Prompt Writer Name", ns_Iptc4xmpExt, "AIPromptWriterName", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp120", 17},
    {"aISystemUsed", "AI System Used", "AI System Used", ns_Iptc4xmpExt, "AISystemUsed", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp130", 18},
    {"aISystemVersionUsed", "AI System Version Used", "AI System Version Used", ns_Iptc4xmpExt, "AISystemVersionUsed", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp140", 19},
    {"altTextAccessibility", "Alt Text (Accessibility)", "Alt Text (Accessibility)", ns_Iptc4xmpCore, "AltTextAccessibility", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "tlp150", 0},
    {"artworkOrObjects", "Artwork or Object in the Image", "Artwork or object in the image", ns_Iptc4xmpExt, "ArtworkOrObject", 0, 0, 0, Datatype::structure, Format::plain, "ArtworkOrObject", 0, Occurrence::multi, "tlp160", 39},
    {"cityName", "City (legacy)", "City", ns_photoshop, "City", 2, 90, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp170", 107},
    {"organisationInImageCodes", "Code of Organisation Featured in the Image", "Code of featured Organisation", ns_Iptc4xmpExt, "OrganisationInImageCode", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::multi, "tlp180", 66},
    {"contributors", "Contributor", "Contributor", ns_Iptc4xmpExt, "Contributor", 0, 0, 0, Datatype::structure, Format::plain, "EntityWRole", 6, Occurrence::multi, "tlp190", 41},
    {"copyrightNotice", "Copyright Notice", "Copyright Notice", ns_dc, "rights", 2, 116, 33432, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "tlp200", 154},
    {"copyrightOwners", "Copyright Owner", "Copyright owner", ns_plus, "CopyrightOwner", 0, 0, 0, Datatype::structure, Format::plain, "CopyrightOwner", 1, Occurrence::multi, "tlp210", 120},
    {"countryName", "Country (legacy)", "Country", ns_photoshop, "Country", 2, 101, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp220", 108},
    {"countryCode", "Country Code (legacy)", "ISO Country Code", ns_Iptc4xmpCore, "CountryCode", 2, 100, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp230", 9},
    {"creatorNames", "Creator", "Creator", ns_dc, "creator", 2, 80, 0, Datatype::string, Format::plain, "", -1, Occurrence::multi, "tlp240", 152},
    {"creatorContactInfo", "Creator's Contact Info", "Creator's Contact info", ns_Iptc4xmpCore, "CreatorContactInfo", 0, 0, 0, Datatype::structure, Format::plain, "CreatorContactInfo", 2, Occurrence::single, "tlp250", 10},
    {"jobtitle", "Creator's jobtitle", "Creator's Jobtitle", ns_photoshop, "AuthorsPosition", 2, 85, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp260", 105},
    {"creditLine", "Credit Line", "Credit Line", ns_photoshop, "Credit", 2, 110, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp270", 109},
    {"aboutCvTerms", "CV-Term About Image", "CV-Term About Image", ns_Iptc4xmpExt, "AboutCvTerm", 0, 0, 0, Datatype::structure, Format::plain, "CvTerm", 3, Occurrence::multi, "tlp280", 37},
    {"dataMining", "Data Mining", "Data Mining", ns_plus, "DataMining", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::single, "tlp290", 123},
    {"dateCreated", "Date Created", "Date Created", ns_photoshop, "DateCreated", 2, 55, 36867, Datatype::string, Format::date_time, "date-time", -1, Occurrence::single, "tlp300", 110},
    {"description", "Description", "Caption/Description", ns_dc, "description", 2, 120, 270, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "tlp310", 153},
    {"captionWriter", "Description Writer", "Caption/Description writer", ns_photoshop, "CaptionWriter", 2, 122, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp320", 106},
    {"digitalImageGuid", "Digital Image GUID", "Digital Image Identifier", ns_Iptc4xmpExt, "DigImageGUID", 0, 0, 42016, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp330", 48},
    {"digitalSourceType", "Digital Source Type", "Type of source for this photo", ns_Iptc4xmpExt, "DigitalSourceType", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::single, "tlp340", 49},
    {"embdEncRightsExprs", "Embedded Encoded Rights Expression", "Embedded Encoded Rights Expression", ns_Iptc4xmpExt, "EmbdEncRightsExpr", 0, 0, 0, Datatype::structure, Format::plain, "EmbdEncRightsExpr", 4, Occurrence::multi, "tlp350", 50},
    {"eventId", "Event Identifier", "Event ID", ns_Iptc4xmpExt, "EventId", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::multi, "tlp360", 53},
    {"eventName", "Event Name", "Event Name", ns_Iptc4xmpExt, "Event", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "tlp370", 52},
    {"extDescrAccessibility", "Extended Description (Accessibility)", "Extended Description (Accessibility)", ns_Iptc4xmpCore, "ExtDescrAccessibility", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "tlp380", 11},
    {"genres", "Genre", "Genre", ns_Iptc4xmpExt, "Genre", 0, 0, 0, Datatype::structure, Format::plain, "CvTerm", 3, Occurrence::multi, "tlp390", 54},
    {"headline", "Headline", "Headline", ns_photoshop, "Headline", 2, 105, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp400", 111},
    {"imageCreators", "Image Creator", "Image Creator", ns_plus, "ImageCreator", 0, 0, 0, Datatype::structure, Format::plain, "ImageCreator", 7, Occurrence::multi, "tlp410", 124},
    {"imageRating", "Image Rating", "Rating", ns_xmp, "Rating", 0, 0, 0, Datatype::number, Format::plain, "", -1, Occurrence::single, "tlp420", 117},
    {"imageRegion", "Image Region", "Image Region(s)", ns_Iptc4xmpExt, "ImageRegion", 0, 0, 0, Datatype::structure, Format::plain, "ImageRegion", 8, Occurrence::multi, "tlp430", 55},
    {"registryEntries", "Image Registry Entry", "Registry Entry", ns_Iptc4xmpExt, "RegistryId", 0, 0, 0, Datatype::structure, Format::plain, "RegistryEntry", 17, Occurrence::multi, "tlp440", 84},
    {"suppliers", "Image Supplier", "Image Supplier", ns_plus, "ImageSupplier", 0, 0, 0, Datatype::structure, Format::plain, "ImageSupplier", 9, Occurrence::multi, "tlp450", 127},
    {"imageSupplierImageId", "Image Supplier Image ID", "Image Supplier Image Id", ns_plus, "ImageSupplierImageID", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp460", 129},
    {"instructions", "Instructions", "Instructions", ns_photoshop, "Instructions", 2, 40, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp470", 112},
    {"intellectualGenre", "Intellectual Genre (legacy)", "Intellectual genre", ns_Iptc4xmpCore, "IntellectualGenre", 2, 4, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp480", 12},
    {"jobid", "Job Id", "Job Identifier", ns_photoshop, "TransmissionReference", 2, 103, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp490", 115},
    {"keywords", "Keywords", "Keywords", ns_dc, "subject", 2, 25, 0, Datatype::string, Format::plain, "", -1, Occurrence::multi, "tlp500", 155},
    {"licensors", "Licensor", "Licensor", ns_plus, "Licensor", 0, 0, 0, Datatype::structure, Format::plain, "Licensor", 10, Occurrence::multi, "tlp510", 131},
    {"linkedEncRightsExprs", "Linked  Encoded Rights Expression", "Linked Encoded Rights Expression", ns_Iptc4xmpExt, "LinkedEncRightsExpr", 0, 0, 0, Datatype::structure, Format::plain, "LinkedEncRightsExpr", 11, Occurrence::multi, "tlp520", 56},
    {"locationCreated", "Location Created", "Location Created", ns_Iptc4xmpExt, "LocationCreated", 0, 0, 0, Datatype::structure, Format::plain, "Location", 12, Occurrence::multi, "tlp530", 58},
    {"locationsShown", "Location Shown in the Image", "Location shown", ns_Iptc4xmpExt, "LocationShown", 0, 0, 0, Datatype::structure, Format::plain, "Location", 12, Occurrence::multi, "tlp540", 61},
    {"maxAvailHeight", "Max Avail Height", "Maximum available height", ns_Iptc4xmpExt, "MaxAvailHeight", 0, 0, 0, Datatype::number, Format::integer, "integer", -1, Occurrence::single, "tlp550", 62},
    {"maxAvailWidth", "Max Avail Width", "Maximum available width", ns_Iptc4xmpExt, "MaxAvailWidth", 0, 0, 0, Datatype::number, Format::integer, "integer", -1, Occurrence::single, "tlp560", 63},
    {"minorModelAgeDisclosure", "Minor Model Age Disclosure", "Minor Model Age Disclosure", ns_plus, "MinorModelAgeDisclosure", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::single, "tlp570", 146},
    {"modelAges", "Model Age", "Model age", ns_Iptc4xmpExt, "ModelAge", 0, 0, 0, Datatype::number, Format::integer, "integer", -1, Occurrence::multi, "tlp580", 64},
    {"modelReleaseDocuments", "Model Release Id", "Model Release Id", ns_plus, "ModelReleaseID", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::multi, "tlp590", 147},
    {"modelReleaseStatus", "Model Release Status", "Model Release Status", ns_plus, "ModelReleaseStatus", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::single, "tlp600", 148},
    {"organisationInImageNames", "Name of Organisation Featured in the Image", "Name of featured Organisation", ns_Iptc4xmpExt, "OrganisationInImageName", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::multi, "tlp610", 67},
    {"otherConstraints", "Other Constraints", "Constraint", ns_plus, "OtherConstraints", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "tlp620", 149},
    {"personInImageNames", "Person Shown in the Image", "Person shown", ns_Iptc4xmpExt, "PersonInImage", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::multi, "tlp630", 71},
    {"personsShown", "Person Shown in the Image with Details", "Person Shown (Details)", ns_Iptc4xmpExt, "PersonInImageWDetails", 0, 0, 0, Datatype::structure, Format::plain, "PersonWDetails", 13, Occurrence::multi, "tlp640", 72},
    {"productsShown", "Product Shown in the Image", "Product Shown", ns_Iptc4xmpExt, "ProductInImage", 0, 0, 0, Datatype::structure, Format::plain, "ProductWGtin", 14, Occurrence::multi, "tlp660", 77},
    {"propertyReleaseDocuments", "Property Release Id", "Property Release Id", ns_plus, "PropertyReleaseID", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::multi, "tlp670", 150},
    {"propertyReleaseStatus", "Property Release Status", "Property Release Status", ns_plus, "PropertyReleaseStatus", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::single, "tlp680", 151},
    {"provinceState", "Province or State (legacy)", "Province/State", ns_photoshop, "State", 2, 95, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp690", 114},
    {"usageTerms", "Rights Usage Terms", "Rights Usage Terms", ns_xmpRights, "UsageTerms", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "tlp700", 118},
    {"sceneCodes", "Scene Code", "IPTC Scene Code", ns_Iptc4xmpCore, "Scene", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::multi, "tlp710", 14},
    {"source", "Source (Supply Chain)", "Source (Supply Chain)", ns_photoshop, "Source", 2, 115, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp720", 113},
    {"subjectCodes", "Subject Code (legacy)", "IPTC Subject Code", ns_Iptc4xmpCore, "SubjectCode", 2, 12, 0, Datatype::string, Format::plain, "", -1, Occurrence::multi, "tlp730", 15},
    {"sublocationName", "Sublocation (legacy)", "Sublocation", ns_Iptc4xmpCore, "Location", 2, 92, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "tlp740", 13},
    {"title", "Title", "Title", ns_dc, "title", 2, 5, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "tlp750", 156},
    {"webstatementRights", "Web Statement of Rights", "Copyright Info URL", ns_xmpRights, "WebStatement", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::single, "tlp760", 119},
}};

// The fields of every structure, one structure after the other, each in
// its sort order.
inline constexpr std::array<Property, 99> structure_fields{{
    {"circaDateCreated", "Circa Date Created", "Circa Date Created", ns_Iptc4xmpExt, "AOCircaDateCreated", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0201", 20},
    {"contentDescription", "Content Description", "Content Description", ns_Iptc4xmpExt, "AOContentDescription", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "s0202", 21},
    {"contributionDescription", "Contribution Description", "Contribution Description", ns_Iptc4xmpExt, "AOContributionDescription", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "s0203", 22},
    {"copyrightNotice", "Copyright Notice", "(Artwork or Object detail:) Copyright notice", ns_Iptc4xmpExt, "AOCopyrightNotice", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0204", 23},
    {"creatorNames", "Creator", "(Artwork or Object detail:) Creator", ns_Iptc4xmpExt, "AOCreator", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::multi, "s0205", 24},
    {"creatorIdentifiers", "Creator ID", "Creator ID", ns_Iptc4xmpExt, "AOCreatorId", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::multi, "s0206", 25},
    {"currentCopyrightOwnerIdentifier", "Current Copyright Owner ID", "Current Copyright Owner ID", ns_Iptc4xmpExt, "AOCurrentCopyrightOwnerId", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::single, "s0207", 26},
    {"currentCopyrightOwnerName", "Current Copyright Owner Name", "Current Copyright Owner Name", ns_Iptc4xmpExt, "AOCurrentCopyrightOwnerName", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0208", 27},
    {"currentLicensorIdentifier", "Current Licensor ID", "Current Licensor ID", ns_Iptc4xmpExt, "AOCurrentLicensorId", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::single, "s0209", 28},
    {"currentLicensorName", "Current Licensor Name", "Current Licensor Name", ns_Iptc4xmpExt, "AOCurrentLicensorName", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0210", 29},
    {"dateCreated", "Date Created", "(Artwork or Object detail:) Date created", ns_Iptc4xmpExt, "AODateCreated", 0, 0, 0, Datatype::string, Format::date_time, "date-time", -1, Occurrence::single, "s0211", 30},
    {"physicalDescription", "Physical Description", "Physical Description", ns_Iptc4xmpExt, "AOPhysicalDescription", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "s0212", 31},
    {"source", "Source", "(Artwork or Object detail:) Source", ns_Iptc4xmpExt, "AOSource", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0213", 32},
    {"sourceInventoryNr", "Source Inventory Number", "(Artwork or Object detail:) Source inventory number", ns_Iptc4xmpExt, "AOSourceInvNo", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0214", 33},
    {"sourceInventoryUrl", "Source Inventory URL", "Source Inventory URL", ns_Iptc4xmpExt, "AOSourceInvURL", 0, 0, 0, Datatype::string, Format::url, "url", -1, Occurrence::single, "s0215", 34},
    {"stylePeriod", "Style Period", "Style Period", ns_Iptc4xmpExt, "AOStylePeriod", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::multi, "s0216", 35},
    {"title", "Title", "(Artwork or Object detail:) Title", ns_Iptc4xmpExt, "AOTitle", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "s0217", 36},
    {"copyrightOwnerId", "Copyright Owner ID", "", ns_plus, "CopyrightOwnerID", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3201", 121},
    {"copyrightOwnerName", "Copyright Owner Name", "", ns_plus, "CopyrightOwnerName", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3202", 122},
    {"address", "Address", "(Contact Info detail:) Address", ns_Iptc4xmpCore, "CiAdrExtadr", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0101", 3},
    {"city", "City", "(Contact Info detail:) City", ns_Iptc4xmpCore, "CiAdrCity", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0102", 1},
    {"country", "Country", "(Contact Info detail:) Country", ns_Iptc4xmpCore, "CiAdrCtry", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0103", 2},
    {"emailwork", "Email address(es)", "(Contact Info detail:) Email(s)", ns_Iptc4xmpCore, "CiEmailWork", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0104", 6},
    {"phonework", "Phone number(s)", "(Contact Info detail:) Phone(s)", ns_Iptc4xmpCore, "CiTelWork", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0105", 7},
    {"postalCode", "Postal Code", "(Contact Info detail:) Postal Code", ns_Iptc4xmpCore, "CiAdrPcode", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0106", 4},
    {"region", "State/Province", "(Contact Info detail:) State/Province", ns_Iptc4xmpCore, "CiAdrRegion", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0107", 5},
    {"weburlwork", "Web URL(s)", "(Contact Info detail:) Web URL(s)", ns_Iptc4xmpCore, "CiUrlWork", 0, 0, 0, Datatype::string, Format::url, "url", -1, Occurrence::single, "s0108", 8},
    {"cvId", "CV-Term CV ID", "CV ID", ns_Iptc4xmpExt, "CvId", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::single, "s0301", 44},
    {"cvTermId", "CV-Term ID", "Term ID", ns_Iptc4xmpExt, "CvTermId", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::single, "s0302", 45},
    {"cvTermName", "CV-Term name", "Name", ns_Iptc4xmpExt, "CvTermName", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "s0303", 46},
    {"cvTermRefinedAbout", "Refined 'about' Relationship of the CV-Term", "Refined Aboutness", ns_Iptc4xmpExt, "CvTermRefinedAbout", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::single, "s0304", 47},
    {"encRightsExpr", "Encoded Rights Expression", "Rights expression", ns_Iptc4xmpExt, "EncRightsExpr", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0401", 51},
    {"rightsExprEncType", "Encoding type", "Encoding type", ns_Iptc4xmpExt, "RightsExprEncType", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0402", 85},
    {"rightsExprLangId", "Rights Expression Language ID", "Rights expression language ID", ns_Iptc4xmpExt, "RightsExprLangId", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::single, "s0403", 86},
    {"identifiers", "Identifier", "Identifier", ns_xmp, "Identifier", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::multi, "s0401", 116},
    {"name", "Name", "Name", ns_Iptc4xmpExt, "Name", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "s0402", 65},
    {"identifiers", "Identifier", "Identifier", ns_xmp, "Identifier", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::multi, "s9201", 116},
    {"name", "Name", "Name", ns_Iptc4xmpExt, "Name", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "s9202", 65},
    {"role", "Role", "Role", ns_Iptc4xmpExt, "Role", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::multi, "s9203", 87},
    {"imageCreatorId", "Image Creator ID", "", ns_plus, "ImageCreatorID", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3301", 125},
    {"imageCreatorName", "Image Creator Name", "", ns_plus, "ImageCreatorName", 0, 0, 315, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3302", 126},
    {"regionBoundary", "Region Boundary", "Region Boundary", ns_Iptc4xmpExt, "RegionBoundary", 0, 0, 0, Datatype::structure, Format::plain, "RegionBoundary", 15, Occurrence::single, "s0501", 83},
    {"rId", "Region Identifier", "Identifier", ns_Iptc4xmpExt, "rId", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0502", 91},
    {"name", "Region Name", "Name", ns_Iptc4xmpExt, "Name", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "s0503", 65},
    {"rCtype", "Region Content Type", "Content Type", ns_Iptc4xmpExt, "rCtype", 0, 0, 0, Datatype::structure, Format::plain, "Entity", 5, Occurrence::multi, "s0504", 90},
    {"rRole", "Region Role", "Role", ns_Iptc4xmpExt, "rRole", 0, 0, 0, Datatype::structure, Format::plain, "Entity", 5, Occurrence::multi, "s0505", 92},
    {"$anypmdproperty", "Other Metadata Property", "{as defined for the used metadata property}", {}, "", 0, 0, 0, Datatype::any, Format::plain, "", -1, Occurrence::single, "s0506", -1},
    {"imageSupplierId", "Image Supplier ID", "", ns_plus, "ImageSupplierID", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3401", 128},
    {"imageSupplierName", "Image Supplier Name", "", ns_plus, "ImageSupplierName", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3402", 130},
    {"licensorId", "Licensor ID", "", ns_plus, "LicensorID", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3101", 136},
    {"licensorName", "Licensor Name", "", ns_plus, "LicensorName", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3102", 137},
    {"licensorAddress", "Licensor Address", "", ns_plus, "LicensorStreetAddress", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3103", 140},
    {"licensorAddressDetail", "Licensor Adress Detail", "", ns_plus, "LicensorExtendedAddress", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3104", 135},
    {"licensorCity", "Licensor City", "", ns_plus, "LicensorCity", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3105", 132},
    {"licensorStateProvince", "Licensor State or Province", "", ns_plus, "LicensorRegion", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3106", 139},
    {"licensorPostalCode", "Licensor Postal Code", "", ns_plus, "LicensorPostalCode", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3107", 138},
    {"licensorCountryName", "Licensor Country", "", ns_plus, "LicensorCountry", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3108", 133},
    {"licensorTelephoneType1", "Licensor Telephone Type 1", "", ns_plus, "LicensorTelephoneType1", 0, 0, 0, Datatype::string, Format::url, "url", -1, Occurrence::single, "s3109", 143},
    {"licensorTelephone1", "Licensor Telephone 1", "", ns_plus, "LicensorTelephone1", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3110", 141},
    {"licensorTelephoneType2", "Licensor Telephone Type 2", "", ns_plus, "LicensorTelephoneType2", 0, 0, 0, Datatype::string, Format::url, "url", -1, Occurrence::single, "s3111", 144},
    {"licensorTelephone2", "Licensor Telephone 2", "", ns_plus, "LicensorTelephone2", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3112", 142},
    {"licensorEmail", "Licensor Email", "", ns_plus, "LicensorEmail", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s3113", 134},
    {"licensorUrl", "Licensor URL", "", ns_plus, "LicensorURL", 0, 0, 0, Datatype::string, Format::url, "url", -1, Occurrence::single, "s3114", 145},
    {"linkedRightsExpr", "Link to Encoded Rights Expression", "Link to Rights Expression", ns_Iptc4xmpExt, "LinkedRightsExpr", 0, 0, 0, Datatype::string, Format::url, "url", -1, Occurrence::single, "s0801", 57},
    {"rightsExprEncType", "Encoding type", "Encoding type", ns_Iptc4xmpExt, "RightsExprEncType", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::single, "s0802", 85},
    {"rightsExprLangId", "Rights Expression Language ID", "Rights Expression Language ID", ns_Iptc4xmpExt, "RightsExprLangId", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::single, "s0803", 86},
    {"identifiers", "Location Identifier", "Location ID", ns_Iptc4xmpExt, "LocationId", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::multi, "s0901", 59},
    {"name", "Location Name", "(Location detail:) Location Name", ns_Iptc4xmpExt, "LocationName", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "s0902", 60},
    {"sublocation", "Sublocation", "(Location detail:) Sublocation", ns_Iptc4xmpExt, "Sublocation", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0903", 88},
    {"city", "City", "(Location detail:) City", ns_Iptc4xmpExt, "City", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0904", 40},
    {"provinceState", "Province or State", "(Location detail:) Province/State", ns_Iptc4xmpExt, "ProvinceState", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0905", 79},
    {"countryName", "Country Name", "(Location detail:) Country Name", ns_Iptc4xmpExt, "CountryName", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0906", 43},
    {"countryCode", "Country ISO-Code", "(Location detail:) Country ISO-Code", ns_Iptc4xmpExt, "CountryCode", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0907", 42},
    {"worldRegion", "World Region", "(Location detail:) World Region", ns_Iptc4xmpExt, "WorldRegion", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0908", 89},
    {"gpsAltitude", "GPS-Altitude", "(Location detail:) GPS-Altitude", ns_exif, "GPSAltitude", 0, 0, 0, Datatype::number, Format::plain, "", -1, Occurrence::single, "s0911", 101},
    {"gpsAltitudeRef", "GPS-Altitude Reference", "(Location detail:) GPS-Altitude Ref", ns_exif, "GPSAltitudeRef", 0, 0, 0, Datatype::number, Format::plain, "", -1, Occurrence::single, "s0912", 102},
    {"gpsLongitude", "GPS-Longitude", "(Location detail:) GPS-Longitude", ns_exif, "GPSLongitude", 0, 0, 0, Datatype::number, Format::plain, "", -1, Occurrence::single, "s0913", 104},
    {"gpsLatitude", "GPS-Latitude", "(Location detail:) GPS-Lattitude", ns_exif, "GPSLatitude", 0, 0, 0, Datatype::number, Format::plain, "", -1, Occurrence::single, "s0914", 103},
    {"identifiers", "Identifier", "Identifier", ns_Iptc4xmpExt, "PersonId", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::multi, "s1001", 70},
    {"name", "Name", "Name", ns_Iptc4xmpExt, "PersonName", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "s1002", 73},
    {"description", "Description", "Description", ns_Iptc4xmpExt, "PersonDescription", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "s1003", 69},
    {"characteristics", "Characteristics", "Characteristics", ns_Iptc4xmpExt, "PersonCharacteristic", 0, 0, 0, Datatype::structure, Format::plain, "CvTerm", 3, Occurrence::multi, "s1004", 68},
    {"gtin", "GTIN", "GTIN", ns_Iptc4xmpExt, "ProductGTIN", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s1101", 75},
    {"identifiers", "Identifier", "Identifier", ns_Iptc4xmpExt, "ProductId", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::multi, "s1102", 76},
    {"name", "Name", "Name", ns_Iptc4xmpExt, "ProductName", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "s1103", 78},
    {"description", "Description", "Description", ns_Iptc4xmpExt, "ProductDescription", 0, 0, 0, Datatype::structure, Format::alt_lang, "AltLang", -1, Occurrence::single, "s1104", 74},
    {"rbShape", "Boundary Shape", "Shape", ns_Iptc4xmpExt, "rbShape", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0601", 95},
    {"rbUnit", "Boundary Measuring Unit", "Measuring Unit", ns_Iptc4xmpExt, "rbUnit", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s0602", 96},
    {"rbX", "X-Axis Coordinate", "X-Axis Coordinate", ns_Iptc4xmpExt, "rbX", 0, 0, 0, Datatype::number, Format::plain, "", -1, Occurrence::single, "s0603", 99},
    {"rbY", "Y-Axis Coordinate", "Y-Axis Coordinate", ns_Iptc4xmpExt, "rbY", 0, 0, 0, Datatype::number, Format::plain, "", -1, Occurrence::single, "s0604", 100},
    {"rbW", "Rectangle Width", "Rectangle Width", ns_Iptc4xmpExt, "rbW", 0, 0, 0, Datatype::number, Format::plain, "", -1, Occurrence::single, "s0605", 98},
    {"rbH", "Rectangle Height", "Rectangle Height", ns_Iptc4xmpExt, "rbH", 0, 0, 0, Datatype::number, Format::plain, "", -1, Occurrence::single, "s0606", 93},
    {"rbRx", "Circle Radius", "Circle Radius", ns_Iptc4xmpExt, "rbRx", 0, 0, 0, Datatype::number, Format::plain, "", -1, Occurrence::single, "s0607", 94},
    {"rbVertices", "Polygon Vertices", "Polygon Vertices", ns_Iptc4xmpExt, "rbVertices", 0, 0, 0, Datatype::structure, Format::plain, "RegionBoundaryPoint", 16, Occurrence::multi, "s0608", 97},
    {"rbX", "X-Axis Coordinate", "X-Axis Coordinate", ns_Iptc4xmpExt, "rbX", 0, 0, 0, Datatype::number, Format::plain, "", -1, Occurrence::single, "s0701", 99},
    {"rbY", "Y-Axis Coordinate", "Y-Axis Coordinate", ns_Iptc4xmpExt, "rbY", 0, 0, 0, Datatype::number, Format::plain, "", -1, Occurrence::single, "s0702", 100},
    {"registryIdentifier", "Organisation Id", "(Registry Entry detail:) Organisation Identifier", ns_Iptc4xmpExt, "RegOrgId", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s1201", 82},
    {"assetIdentifier", "Item Id", "(Registry Entry detail:) Item Identifier", ns_Iptc4xmpExt, "RegItemId", 0, 0, 0, Datatype::string, Format::plain, "", -1, Occurrence::single, "s1202", 81},
    {"role", "Role", "(Registry Entry detail:) Role", ns_Iptc4xmpExt, "RegEntryRole", 0, 0, 0, Datatype::string, Format::uri, "uri", -1, Occurrence::single, "s1203", 80},
}};

// The structures, by name.
inline constexpr std::array<Structure, 18> structures{{
    {"ArtworkOrObject", 0, 17},
    {"CopyrightOwner", 17, 2},
    {"CreatorContactInfo", 19, 8},
    {"CvTerm", 27, 4},
    {"EmbdEncRightsExpr", 31, 3},
    {"Entity", 34, 2},
    {"EntityWRole", 36, 3},
    {"ImageCreator", 39, 2},
    {"ImageRegion", 41, 6},
    {"ImageSupplier", 47, 2},
    {"Licensor", 49, 14},
    {"LinkedEncRightsExpr", 63, 3},
    {"Location", 66, 12},
    {"PersonWDetails", 78, 4},
    {"ProductWGtin", 82, 4},
    {"RegionBoundary", 86, 8},
    {"RegionBoundaryPoint", 94, 2},
    {"RegistryEntry", 96, 3},
}};

// Every XMP name of a property or field, sorted by namespace and name.
inline constexpr std::array<XmpName, 157> xmp_names{{
    {ns_Iptc4xmpCore, "AltTextAccessibility"},
    {ns_Iptc4xmpCore, "CiAdrCity"},
    {ns_Iptc4xmpCore, "CiAdrCtry"},
    {ns_Iptc4xmpCore, "CiAdrExtadr"},
    {ns_Iptc4xmpCore, "CiAdrPcode"},
    {ns_Iptc4xmpCore, "CiAdrRegion"},
    {ns_Iptc4xmpCore, "CiEmailWork"},
    {ns_Iptc4xmpCore, "CiTelWork"},
    {ns_Iptc4xmpCore, "CiUrlWork"},
    {ns_Iptc4xmpCore, "CountryCode"},
    {ns_Iptc4xmpCore, "CreatorContactInfo"},
    {ns_Iptc4xmpCore, "ExtDescrAccessibility"},
    {ns_Iptc4xmpCore, "IntellectualGenre"},
    {ns_Iptc4xmpCore, "Location"},
    {ns_Iptc4xmpCore, "Scene"},
    {ns_Iptc4xmpCore, "SubjectCode"},
    {ns_Iptc4xmpExt, "AIPromptInformation"},
    {ns_Iptc4xmpExt, "AIPromptWriterName"},
    {ns_Iptc4xmpExt, "AISystemUsed"},
    {ns_Iptc4xmpExt, "AISystemVersionUsed"},
    {ns_Iptc4xmpExt, "AOCircaDateCreated"},
    {ns_Iptc4xmpExt, "AOContentDescription"},
    {ns_Iptc4xmpExt, "AOContributionDescription"},
    {ns_Iptc4xmpExt, "AOCopyrightNotice"},
    {ns_Iptc4xmpExt, "AOCreator"},
    {ns_Iptc4xmpExt, "AOCreatorId"},
    {ns_Iptc4xmpExt, "AOCurrentCopyrightOwnerId"},
    {ns_Iptc4xmpExt, "AOCurrentCopyrightOwnerName"},
    {ns_Iptc4xmpExt, "AOCurrentLicensorId"},
    {ns_Iptc4xmpExt, "AOCurrentLicensorName"},
    {ns_Iptc4xmpExt, "AODateCreated"},
    {ns_Iptc4xmpExt, "AOPhysicalDescription"},
    {ns_Iptc4xmpExt, "AOSource"},
    {ns_Iptc4xmpExt, "AOSourceInvNo"},
    {ns_Iptc4xmpExt, "AOSourceInvURL"},
    {ns_Iptc4xmpExt, "AOStylePeriod"},
    {ns_Iptc4xmpExt, "AOTitle"},
    {ns_Iptc4xmpExt, "AboutCvTerm"},
    {ns_Iptc4xmpExt, "AddlModelInfo"},
    {ns_Iptc4xmpExt, "ArtworkOrObject"},
    {ns_Iptc4xmpExt, "City"},
    {ns_Iptc4xmpExt, "Contributor"},
    {ns_Iptc4xmpExt, "CountryCode"},
    {ns_Iptc4xmpExt, "CountryName"},
    {ns_Iptc4xmpExt, "CvId"},
    {ns_Iptc4xmpExt, "CvTermId"},
    {ns_Iptc4xmpExt, "CvTermName"},
    {ns_Iptc4xmpExt, "CvTermRefinedAbout"},
    {ns_Iptc4xmpExt, "DigImageGUID"},
    {ns_Iptc4xmpExt, "DigitalSourceType"},
    {ns_Iptc4xmpExt, "EmbdEncRightsExpr"},
    {ns_Iptc4xmpExt, "EncRightsExpr"},
    {ns_Iptc4xmpExt, "Event"},
    {ns_Iptc4xmpExt, "EventId"},
    {ns_Iptc4xmpExt, "Genre"},
    {ns_Iptc4xmpExt, "ImageRegion"},
    {ns_Iptc4xmpExt, "LinkedEncRightsExpr"},
    {ns_Iptc4xmpExt, "LinkedRightsExpr"},
    {ns_Iptc4xmpExt, "LocationCreated"},
    {ns_Iptc4xmpExt, "LocationId"},
    {ns_Iptc4xmpExt, "LocationName"},
    {ns_Iptc4xmpExt, "LocationShown"},
    {ns_Iptc4xmpExt, "MaxAvailHeight"},
    {ns_Iptc4xmpExt, "MaxAvailWidth"},
    {ns_Iptc4xmpExt, "ModelAge"},
    {ns_Iptc4xmpExt, "Name"},
    {ns_Iptc4xmpExt, "OrganisationInImageCode"},
    {ns_Iptc4xmpExt, "OrganisationInImageName"},
    {ns_Iptc4xmpExt, "PersonCharacteristic"},
    {ns_Iptc4xmpExt, "PersonDescription"},
    {ns_Iptc4xmpExt, "PersonId"},
    {ns_Iptc4xmpExt, "PersonInImage"},
    {ns_Iptc4xmpExt, "PersonInImageWDetails"},
    {ns_Iptc4xmpExt, "PersonName"},
    {ns_Iptc4xmpExt, "ProductDescription"},
    {ns_Iptc4xmpExt, "ProductGTIN"},
    {ns_Iptc4xmpExt, "ProductId"},
    {ns_Iptc4xmpExt, "ProductInImage"},
    {ns_Iptc4xmpExt, "ProductName"},
    {ns_Iptc4xmpExt, "ProvinceState"},
    {ns_Iptc4xmpExt, "RegEntryRole"},
    {ns_Iptc4xmpExt, "RegItemId"},
    {ns_Iptc4xmpExt, "RegOrgId"},
    {ns_Iptc4xmpExt, "RegionBoundary"},
    {ns_Iptc4xmpExt, "RegistryId"},
    {ns_Iptc4xmpExt, "RightsExprEncType"},
    {ns_Iptc4xmpExt, "RightsExprLangId"},
    {ns_Iptc4xmpExt, "Role"},
    {ns_Iptc4xmpExt, "Sublocation"},
    {ns_Iptc4xmpExt, "WorldRegion"},
    {ns_Iptc4xmpExt, "rCtype"},
    {ns_Iptc4xmpExt, "rId"},
    {ns_Iptc4xmpExt, "rRole"},
    {ns_Iptc4xmpExt, "rbH"},
    {ns_Iptc4xmpExt, "rbRx"},
    {ns_Iptc4xmpExt, "rbShape"},
    {ns_Iptc4xmpExt, "rbUnit"},
    {ns_Iptc4xmpExt, "rbVertices"},
    {ns_Iptc4xmpExt, "rbW"},
    {ns_Iptc4xmpExt, "rbX"},
    {ns_Iptc4xmpExt, "rbY"},
    {ns_exif, "GPSAltitude"},
    {ns_exif, "GPSAltitudeRef"},
    {ns_exif, "GPSLatitude"},
    {ns_exif, "GPSLongitude"},
    {ns_photoshop, "AuthorsPosition"},
    {ns_photoshop, "CaptionWriter"},
    {ns_photoshop, "City"},
    {ns_photoshop, "Country"},
    {ns_photoshop, "Credit"},
    {ns_photoshop, "DateCreated"},
    {ns_photoshop, "Headline"},
    {ns_photoshop, "Instructions"},
    {ns_photoshop, "Source"},
    {ns_photoshop, "State"},
    {ns_photoshop, "TransmissionReference"},
    {ns_xmp, "Identifier"},
    {ns_xmp, "Rating"},
    {ns_xmpRights, "UsageTerms"},
    {ns_xmpRights, "WebStatement"},
    {ns_plus, "CopyrightOwner"},
    {ns_plus, "CopyrightOwnerID"},
    {ns_plus, "CopyrightOwnerName"},
    {ns_plus, "DataMining"},
    {ns_plus, "ImageCreator"},
    {ns_plus, "ImageCreatorID"},
    {ns_plus, "ImageCreatorName"},
    {ns_plus, "ImageSupplier"},
    {ns_plus, "ImageSupplierID"},
    {ns_plus, "ImageSupplierImageID"},
    {ns_plus, "ImageSupplierName"},
    {ns_plus, "Licensor"},
    {ns_plus, "LicensorCity"},
    {ns_plus, "LicensorCountry"},
    {ns_plus, "LicensorEmail"},
    {ns_plus, "LicensorExtendedAddress"},
    {ns_plus, "LicensorID"},
    {ns_plus, "LicensorName"},
    {ns_plus, "LicensorPostalCode"},
    {ns_plus, "LicensorRegion"},
    {ns_plus, "LicensorStreetAddress"},
    {ns_plus, "LicensorTelephone1"},
    {ns_plus, "LicensorTelephone2"},
    {ns_plus, "LicensorTelephoneType1"},
    {ns_plus, "LicensorTelephoneType2"},
    {ns_plus, "LicensorURL"},
    {ns_plus, "MinorModelAgeDisclosure"},
    {ns_plus, "ModelReleaseID"},
    {ns_plus, "ModelReleaseStatus"},
    {ns_plus, "OtherConstraints"},
    {ns_plus, "PropertyReleaseID"},
    {ns_plus, "PropertyReleaseStatus"},
    {ns_dc, "creator"},
    {ns_dc, "description"},
    {ns_dc, "rights"},
    {ns_dc, "subject"},
    {ns_dc, "title"},
}};

}  // namespace picmeta::iptc

#endif
// clang-format on
