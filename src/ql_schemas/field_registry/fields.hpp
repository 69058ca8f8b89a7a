// The committed request-field registry: every field of every analysis, defined once per shared
// block. Both forms of the registry are derived from this file and nothing else: the kernel
// table FIELD_META (keys, hash classes, groups, server defaults) and the JSON document that
// hosts read (everything, in the member order of the struct below). Change a field here and
// both follow.
//
// Number texts (bounds, server defaults) are kept as the exact JSON text the document carries,
// so that 5.0 stays "5.0" and an integer default stays "5".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ql_schemas/field_meta/field_meta.hpp"

namespace ql_schemas::field_registry::source {

using field_meta::HashClass;

// Each value maps to one lowercase name in the document's "type" member. Integer is kept apart
// from Number (surfgrid-version, annual-clusters), and Any covers fields that take more than one
// JSON kind, such as window_area and operation.
enum class Type : std::uint8_t { Object, Number, String, Array, Boolean, Integer, Any };
// The element kind of an array field; None, the default, means the document writes no itemType
// member. Number marks the hourly series, Array marks lists of [x, y, z] entries, and Any is used
// by floors.
enum class ItemType : std::uint8_t { None, Number, Array, Any };

// One entry of a rejectedValues or deprecatedValues object, written as "value":"message"; the
// array order becomes the member order.
struct ValueMessage {
  std::string_view value;
  std::string_view message;
};

// Members in the order the document writes them.
struct FieldDef {
  // The wire key, compared byte for byte, so spellings such as room_reflectances, spatialVolumes
  // and surface-grid-size must stay exactly as they are. FIELD_META copies it unchanged.
  std::string_view key;
  // Any is the default, so a definition that leaves out .type is documented as "any".
  Type type = Type::Any;
  // The accepted strings, written as an "enum" array in this order; an empty span writes no enum
  // member.
  std::span<const std::string_view> enum_values{};
  std::span<const ValueMessage> rejected_values{};
  std::span<const ValueMessage> deprecated_values{};
  // Pasted unquoted after "exclusiveMinimum", so it must be valid JSON number text: grid-size's
  // "0.0" appears as 0.0.
  std::string_view exclusive_minimum{};  // JSON number text; empty when there is none
  ItemType item_type = ItemType::None;
  // Only true is written, as "internal":true. FieldRecord has no such member, so FIELD_META lists
  // internal fields like any other key.
  bool internal = false;
  // Inclusive bound text pasted as it stands; surfgrid-version is an Integer field, yet its bounds
  // "5.0" and "7.0" keep their fractions in the document.
  std::string_view minimum{};  // inclusive bounds, JSON number texts; empty when none
  std::string_view maximum{};
  // Written as a string member only when set; project_block turns the empty text into an absent
  // group in FieldRecord. The only group used here is WEATHER.
  std::string_view group{};
  // Always written, even when empty: the openings entries of blocks 18 and 19 appear with
  // "doc":"".
  std::string_view doc{};
  // Always written by name, and copied unchanged into FieldRecord for the kernel.
  HashClass hash = HashClass::Value;
  // Kept as the JSON value itself, so string defaults carry their quotes ("\"auto\"") and
  // room_reflectances holds a whole object. The document pastes it after "serverDefault", or
  // writes null when it is empty, and FIELD_META stores the same text or none.
  std::string_view server_default{};  // compact JSON text; empty when the service assumes none
};

// A model that shares a field with others but presents it differently to hosts. It replaces
// the four host-only attributes (enum, rejected values, deprecated values, doc) for that one
// model; key, type, bounds, hash class, group and server default stay shared.
struct Presentation {
  // Matched byte for byte against the wire_name of MODELS in presentation_for; an entry whose
  // model or key matches nothing is never used.
  std::string_view model;
  std::string_view key;
  // These replace the shared attributes wholesale for that model, so an empty span here drops the
  // shared value rather than keeping it.
  std::span<const std::string_view> enum_values{};
  std::span<const ValueMessage> rejected_values{};
  std::span<const ValueMessage> deprecated_values{};
  // Replaces doc even when empty, which is how an entry can blank the text of a shared field for
  // one model.
  std::string_view doc{};
};

// The one group tag used by the hourly weather series in blocks 11, 13, 19 and 21; FIELD_META
// carries it as the group "weather".
inline constexpr std::string_view WEATHER = "weather";

// ---------------------------------------------------------------------------------------------
// Accepted values and messages
// ---------------------------------------------------------------------------------------------

inline constexpr std::string_view ENUM_ANALYSIS_SURFACES[] = {"facades", "roofs", "all"};
// Accepted values appear in the document in the order of these arrays.
inline constexpr std::string_view ENUM_MESH_CLEANING[] = {"auto", "off"};
inline constexpr std::string_view ENUM_TERRAIN_ALIGNMENT[] = {"as-is", "auto-align", "assume-aligned"};
inline constexpr std::string_view ENUM_ACCURACY[] = {"standard", "precision"};
// The physics values listed for thermal-comfort-index, including the deprecated v1 and detail.
inline constexpr std::string_view ENUM_PHYSICS_TCI[] = {"v1", "detail", "advanced", "advanced-moist"};
// The thermal-comfort-statistics list omits detail, which that model's presentation marks as
// rejected instead.
inline constexpr std::string_view ENUM_PHYSICS_TCS[] = {"v1", "advanced", "advanced-moist"};
inline constexpr std::string_view ENUM_ANNUAL_MODE[] = {"exact", "clustered"};
inline constexpr std::string_view ENUM_LEAF_STATE[] = {"auto", "on", "off"};
// A single accepted value, shared by blocks 15 and 17.
inline constexpr std::string_view ENUM_UTCI_OUTPUT[] = {"histogram"};
inline constexpr std::string_view ENUM_SUBTYPE[] = {"thermal-comfort", "heat-stress", "cold-stress"};
inline constexpr std::string_view ENUM_SOLAR_MODEL[] = {"legacy-flat", "irradiance"};
inline constexpr std::string_view ENUM_CRITERIA[] = {"lawson-lddc",      "lawson-1970",     "lawson-2001", "davenport",
                                                     "nen-8100-comfort", "nen-8100-safety", "vdi-3787"};

// One message text shared by every deprecated physics value, so both thermal models give the same
// advice.
inline constexpr std::string_view PHYSICS_DEPRECATED =
    "Deprecated. Leave physics unset or use advanced or advanced-moist.";
// Used by block 14 and so by both thermal models, unless a presentation replaces it.
inline constexpr ValueMessage PHYSICS_DEPRECATED_TCI[] = {{"v1", PHYSICS_DEPRECATED}, {"detail", PHYSICS_DEPRECATED}};
inline constexpr ValueMessage PHYSICS_DEPRECATED_TCS[] = {{"v1", PHYSICS_DEPRECATED}};
// Only the thermal-comfort-statistics presentation points here, so only that model documents
// detail as rejected.
inline constexpr ValueMessage PHYSICS_REJECTED_TCS[] = {
    {"detail", "The server answers 422 for physics detail on this model."}};

// ---------------------------------------------------------------------------------------------
// Shared blocks, numbered in the order of first use
// ---------------------------------------------------------------------------------------------

inline constexpr FieldDef BLOCK_1[] = {
    {.key = "analysis-type",
     .type = Type::String,
     .doc = "Wire name of the analysis this body requests, the same as the model's own name (for example "
            "sky-view-factors). It is part of the configuration hash.",
     .hash = HashClass::Value},
};

// geometries carries HashClass::Exclude and no server default. It appears in every model except
// daylight-factor and energy-balance.
inline constexpr FieldDef BLOCK_2[] = {
    {.key = "geometries",
     .type = Type::Object,
     .doc = "The analysed buildings of the tile: an object of meshes keyed by entity id. Each mesh is hashed as "
            "its own leaf at tile level, so the field stays out of the configuration hash.",
     .hash = HashClass::Exclude},
};

// The two vegetation forms differ in hash class: the mesh map is Group and the compact instances
// are Exclude.
inline constexpr FieldDef BLOCK_3[] = {
    {.key = "vegetation",
     .type = Type::Object,
     .doc = "Trees as a mesh map keyed by entity id or as a GeoJSON feature collection of trees. Absent means "
            "the analysis sees no mesh or GeoJSON vegetation.",
     .hash = HashClass::Group},
    {.key = "vegetation-instances",
     .type = Type::Object,
     .doc = "Trees in compact form: per tree template, the tree ids and the Base64 of four little-endian f64 "
            "per tree (horizontal scale, vertical scale, x, y in tile-local metres). Absent means no instanced "
            "trees.",
     .hash = HashClass::Exclude},
};

// Both sensor keys are Group here; block 18 redefines sensor-points for daylight-factor with
// HashClass::Value.
inline constexpr FieldDef BLOCK_4[] = {
    {.key = "sensor-points",
     .type = Type::Array,
     .item_type = ItemType::Array,
     .doc = "Your own sensor positions, each [x, y, z] in tile-local metres, at most 300000 per job. Leave it "
            "unset to have sensors synthesised on the analysis surfaces instead.",
     .hash = HashClass::Group},
    {.key = "sensor-normals",
     .type = Type::Array,
     .item_type = ItemType::Array,
     .doc = "One direction [x, y, z] per entry of sensor-points, in the same order: the way each sensor faces. "
            "Only meaningful together with sensor-points.",
     .hash = HashClass::Group},
};

// Eight surface-grid settings, six of which carry server defaults whose text keeps its form:
// surface-grid-size defaults to 2.0, while surfgrid-version defaults to the integer 5.
inline constexpr FieldDef BLOCK_5[] = {
    {.key = "analysis-surfaces",
     .type = Type::String,
     .enum_values = ENUM_ANALYSIS_SURFACES,
     .doc = "Which building surfaces get a synthesised sensor grid: facades, roofs or all. Leave it unset when "
            "you send your own sensor-points.",
     .hash = HashClass::Value},
    {.key = "surface-grid-size",
     .type = Type::Number,
     .minimum = "0.25",
     .doc = "Edge length in metres of the square cells of the synthesised sensor grid, at least 0.25; smaller "
            "cells give more sensors. The service uses 2.0 m when it is absent.",
     .hash = HashClass::Value,
     .server_default = "2.0"},
    {.key = "surface-offset",
     .type = Type::Number,
     .minimum = "0.0",
     .doc = "Distance in metres by which synthesised sensors are moved off their surface along its normal, so "
            "that they do not sit inside the geometry. Default 0.1 m.",
     .hash = HashClass::Value,
     .server_default = "0.1"},
    {.key = "mesh-cleaning",
     .type = Type::String,
     .enum_values = ENUM_MESH_CLEANING,
     .doc = "auto welds, cleans and orients the building meshes before sensors are placed on them; off takes "
            "them exactly as sent. Default auto.",
     .hash = HashClass::Value,
     .server_default = "\"auto\""},
    {.key = "surfgrid-version",
     .type = Type::Integer,
     .minimum = "5.0",
     .maximum = "7.0",
     .doc = "Version (5 to 7) of the algorithm that lays out the surface sensor grid; grids of different "
            "versions differ, so keep it fixed when comparing results. Default 5.",
     .hash = HashClass::Value,
     .server_default = "5"},
    {.key = "emit-cell-tris",
     .type = Type::Boolean,
     .doc = "When true, the result also carries the triangles of every grid cell, so that cells can be drawn "
            "as areas. Absent means they are not sent.",
     .hash = HashClass::Value},
    {.key = "partial-cells",
     .type = Type::Boolean,
     .doc = "Whether cells cut by the edge of a surface keep a sensor, provided they cover at least "
            "min-coverage of a full cell. Default true.",
     .hash = HashClass::Value,
     .server_default = "true"},
    {.key = "min-coverage",
     .type = Type::Number,
     .minimum = "0.0",
     .maximum = "1.0",
     .doc = "Smallest share (0 to 1) of a full cell that a partial cell must cover on its surface to keep its "
            "sensor. Default 0.05.",
     .hash = HashClass::Value,
     .server_default = "0.05"},
};

// Shared by the sky-view, solar and thermal models. The ground and context meshes are Group, and
// the alignment choice is a Value with default auto-align.
inline constexpr FieldDef BLOCK_6[] = {
    {.key = "ground-geometry",
     .type = Type::Object,
     .doc = "Terrain and other ground surfaces as an object of meshes keyed by entity id; they shade and "
            "reflect but carry no sensors. Absent means no ground mesh.",
     .hash = HashClass::Group},
    {.key = "terrain-alignment",
     .type = Type::String,
     .enum_values = ENUM_TERRAIN_ALIGNMENT,
     .doc = "How buildings meet the ground geometry: as-is keeps their heights, auto-align sets each building "
            "onto the terrain, assume-aligned trusts that they already stand on it. Default auto-align.",
     .hash = HashClass::Value,
     .server_default = "\"auto-align\""},
    {.key = "context-geometry",
     .type = Type::Object,
     .doc = "Surrounding buildings that shade the analysed ones but get no sensors, as an object of meshes "
            "keyed by entity id. Absent means no context.",
     .hash = HashClass::Group},
};

// Same keys and bounds as block 8 but HashClass::Exclude. sky-view-factors and both wind models
// take this block; the solar and thermal models take block 8.
inline constexpr FieldDef BLOCK_7[] = {
    {.key = "latitude",
     .type = Type::Number,
     .minimum = "-90.0",
     .maximum = "90.0",
     .doc = "Site latitude in WGS84 degrees (-90 to 90). The result of this analysis does not depend on it, so "
            "it never enters the configuration hash.",
     .hash = HashClass::Exclude},
    {.key = "longitude",
     .type = Type::Number,
     .minimum = "-180.0",
     .maximum = "180.0",
     .doc = "Site longitude in WGS84 degrees (-180 to 180). The result of this analysis does not depend on it, "
            "so it never enters the configuration hash.",
     .hash = HashClass::Exclude},
};

// Value-hashed latitude and longitude, used by the two solar field lists and the two thermal ones.
inline constexpr FieldDef BLOCK_8[] = {
    {.key = "latitude",
     .type = Type::Number,
     .minimum = "-90.0",
     .maximum = "90.0",
     .doc = "Site latitude in WGS84 degrees (-90 to 90); with longitude and the time period it fixes the sun "
            "positions.",
     .hash = HashClass::Value},
    {.key = "longitude",
     .type = Type::Number,
     .minimum = "-180.0",
     .maximum = "180.0",
     .doc = "Site longitude in WGS84 degrees (-180 to 180); with latitude and the time period it fixes the sun "
            "positions.",
     .hash = HashClass::Value},
};

// One object-valued field, hashed by value, with no server default.
inline constexpr FieldDef BLOCK_9[] = {
    {.key = "time-period",
     .type = Type::Object,
     .doc = "The part of the year analysed, as an object giving its start and end. Hourly weather series cover "
            "the hours of this period.",
     .hash = HashClass::Value},
};

// Used only through SOLAR_HOURS, that is by direct-sun-hours and daylight-availability. Its fast
// is Exclude, unlike the Value-hashed fast of block 16 that has a default of true.
inline constexpr FieldDef BLOCK_10[] = {
    {.key = "accuracy",
     .type = Type::String,
     .enum_values = ENUM_ACCURACY,
     .doc = "Sampling of the sun path: standard, or precision for finer sampling at a longer run time. Default "
            "standard.",
     .hash = HashClass::Value,
     .server_default = "\"standard\""},
    {.key = "representative-days",
     .type = Type::Integer,
     .doc = "Number of representative days the time period is reduced to for the sun computation; more days "
            "follow the sun path more closely. Default 7.",
     .hash = HashClass::Value,
     .server_default = "7"},
    {.key = "fast",
     .type = Type::Boolean,
     .doc = "Accepted for compatibility; this analysis ignores it, so it never enters the configuration hash.",
     .hash = HashClass::Exclude},
};

// The two radiation series of solar-radiation and both thermal models, each an array of numbers in
// the WEATHER group.
inline constexpr FieldDef BLOCK_11[] = {
    {.key = "direct-normal-radiation",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .group = WEATHER,
     .doc = "Hourly direct normal irradiance in W/m2, one value per hour of the time period.",
     .hash = HashClass::Value},
    {.key = "diffuse-horizontal-radiation",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .group = WEATHER,
     .doc = "Hourly diffuse horizontal irradiance in W/m2, one value per hour of the time period.",
     .hash = HashClass::Value},
};

// Used by the thermal models only; a Group field with no default.
inline constexpr FieldDef BLOCK_12[] = {
    {.key = "ground-materials",
     .type = Type::Object,
     .doc = "Ground-material layers keyed by material name, each a GeoJSON feature collection of the areas "
            "that material covers. Ground outside every layer takes the service's default material.",
     .hash = HashClass::Group},
};

// Five more WEATHER series for the thermal models. Block 13 follows block 11 in both thermal
// lists, so those field lists carry seven hourly series in a row.
inline constexpr FieldDef BLOCK_13[] = {
    {.key = "horizontal-quenlor-radiation-intensity",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .group = WEATHER,
     .doc = "Hourly long-wave (infrared) radiation from the sky onto a horizontal surface in W/m2, one value "
            "per hour of the time period.",
     .hash = HashClass::Value},
    {.key = "dry-bulb-temperature",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .group = WEATHER,
     .doc = "Hourly air temperature in degrees Celsius, one value per hour of the time period.",
     .hash = HashClass::Value},
    {.key = "relative-humidity",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .group = WEATHER,
     .doc = "Hourly relative humidity in percent (0 to 100), one value per hour of the time period.",
     .hash = HashClass::Value},
    {.key = "wind-speed",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .group = WEATHER,
     .doc = "Hourly wind speed in m/s as measured at the weather station, one value per hour of the time "
            "period.",
     .hash = HashClass::Value},
    {.key = "global-horizontal-radiation",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .group = WEATHER,
     .doc = "Hourly global horizontal irradiance in W/m2, one value per hour of the time period.",
     .hash = HashClass::Value},
};

// Physics and surface settings shared by both thermal models. thermal-comfort-statistics overrides
// only the host text of physics through PRESENTATIONS, so the server defaults here
// (advanced-moist, exact, 1000, 0.75) apply to both models.
inline constexpr FieldDef BLOCK_14[] = {
    {.key = "physics",
     .type = Type::String,
     .enum_values = ENUM_PHYSICS_TCI,
     .deprecated_values = PHYSICS_DEPRECATED_TCI,
     .doc = "Surface-temperature physics: advanced, or advanced-moist which adds soil and surface moisture. v1 "
            "and detail are deprecated. Default advanced-moist.",
     .hash = HashClass::Value,
     .server_default = "\"advanced-moist\""},
    {.key = "annual-mode",
     .type = Type::String,
     .enum_values = ENUM_ANNUAL_MODE,
     .doc = "For long periods: exact simulates every hour; clustered simulates annual-clusters representative "
            "situations and maps every hour onto one of them. Default exact.",
     .hash = HashClass::Value,
     .server_default = "\"exact\""},
    {.key = "annual-clusters",
     .type = Type::Integer,
     .minimum = "2.0",
     .doc = "Number of representative situations (at least 2) when annual-mode is clustered. Default 1000.",
     .hash = HashClass::Value,
     .server_default = "1000"},
    {.key = "canopy-transmissivity",
     .type = Type::Number,
     .minimum = "0.0",
     .maximum = "1.0",
     .doc = "Share (0 to 1) of short-wave radiation that passes through tree canopies. Absent means each tree "
            "template's own value.",
     .hash = HashClass::Value},
    {.key = "leaf-state",
     .type = Type::String,
     .enum_values = ENUM_LEAF_STATE,
     .doc = "Whether trees are in leaf: on, off, or auto to follow the season of the time period. Absent leaves "
            "the choice to the service.",
     .hash = HashClass::Value},
    {.key = "ground-albedo",
     .type = Type::Number,
     .minimum = "0.0",
     .maximum = "1.0",
     .doc = "Short-wave reflectance (0 to 1) applied to all ground. Absent means the reflectance of each "
            "ground material.",
     .hash = HashClass::Value},
    {.key = "ground-dt-max",
     .type = Type::Number,
     .minimum = "0.0",
     .maximum = "50.0",
     .doc = "Largest difference in kelvin (0 to 50) allowed between the ground surface temperature and the air "
            "temperature. Absent means no limit.",
     .hash = HashClass::Value},
    {.key = "wall-albedo",
     .type = Type::Number,
     .minimum = "0.0",
     .maximum = "1.0",
     .doc = "Short-wave reflectance (0 to 1) of building walls. Absent means the value of the wall material.",
     .hash = HashClass::Value},
    {.key = "wall-absorptivity",
     .type = Type::Number,
     .minimum = "0.0",
     .maximum = "1.0",
     .doc = "Share (0 to 1) of incoming short-wave radiation that walls absorb and turn into heat. Default "
            "0.75.",
     .hash = HashClass::Value,
     .server_default = "0.75"},
};

// Identical to the utci-output entry of block 17. thermal-comfort-index takes it here, before
// block 16, while thermal-comfort-statistics gets it after subtype and comfort-stats-method.
inline constexpr FieldDef BLOCK_15[] = {
    {.key = "utci-output",
     .type = Type::String,
     .enum_values = ENUM_UTCI_OUTPUT,
     .doc = "Extra UTCI output: histogram adds, per sensor, the distribution of its hourly UTCI values. Absent "
            "means summary values only.",
     .hash = HashClass::Value},
};

// Fourteen fields; all but fast are marked internal. All fourteen carry HashClass::Value into
// FIELD_META, so the internal flag changes only what the document shows.
inline constexpr FieldDef BLOCK_16[] = {
    {.key = "fast",
     .type = Type::Boolean,
     .doc = "Runs the faster, coarser thermal solver; set false for the full solver and longer run times. "
            "Default true.",
     .hash = HashClass::Value,
     .server_default = "true"},
    {.key = "wall-afterglow",
     .type = Type::String,
     .internal = true,
     .doc = "Internal: selects how walls release heat stored during the day after sunset. Not part of the "
            "public contract.",
     .hash = HashClass::Value},
    {.key = "wall-material",
     .type = Type::String,
     .internal = true,
     .doc = "Internal: name of the wall construction the thermal model assumes. Not part of the public "
            "contract.",
     .hash = HashClass::Value},
    {.key = "wall-emissivity",
     .type = Type::Number,
     .internal = true,
     .minimum = "0.0",
     .maximum = "1.0",
     .doc = "Internal: long-wave emissivity of walls (0 to 1). Default 0.9.",
     .hash = HashClass::Value,
     .server_default = "0.9"},
    {.key = "wall-lcool-scale",
     .type = Type::Number,
     .internal = true,
     .minimum = "0.0",
     .maximum = "2.0",
     .doc = "Internal: scale factor (0 to 2) on the long-wave cooling of walls. Default 0.6.",
     .hash = HashClass::Value,
     .server_default = "0.6"},
    {.key = "soil-moisture-init",
     .type = Type::Number,
     .internal = true,
     .doc = "Internal: soil moisture at the start of the period, as a volume fraction. Absent means the "
            "model's own starting value.",
     .hash = HashClass::Value},
    {.key = "soil-moisture-surface",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .internal = true,
     .doc = "Internal: hourly moisture of the top soil layer, as volume fractions, one per hour of the time "
            "period.",
     .hash = HashClass::Value},
    {.key = "soil-moisture-deep",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .internal = true,
     .doc = "Internal: hourly moisture of the deep soil layer, as volume fractions, one per hour of the time "
            "period.",
     .hash = HashClass::Value},
    {.key = "precipitation",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .internal = true,
     .doc = "Internal: hourly precipitation in millimetres, which wets surfaces in the moisture model.",
     .hash = HashClass::Value},
    {.key = "moisture-k-wet",
     .type = Type::Number,
     .internal = true,
     .minimum = "0.0",
     .maximum = "1.0",
     .doc = "Internal: wetting coefficient (0 to 1) of the moisture model. Default 0.6.",
     .hash = HashClass::Value,
     .server_default = "0.6"},
    {.key = "moisture-dta-max",
     .type = Type::Number,
     .internal = true,
     .minimum = "0.0",
     .maximum = "10.0",
     .doc = "Internal: largest cooling in kelvin (0 to 10) that surface moisture may cause. Default 4.0.",
     .hash = HashClass::Value,
     .server_default = "4.0"},
    {.key = "nocturnal-cool",
     .type = Type::String,
     .internal = true,
     .doc = "Internal: selects the night-time cooling scheme of the thermal model.",
     .hash = HashClass::Value},
    {.key = "weather-history",
     .type = Type::Object,
     .internal = true,
     .doc = "Internal: weather of the days before the time period, used to warm up surface temperatures "
            "before the first analysed hour.",
     .hash = HashClass::Value},
    {.key = "wind-speed-grid",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .internal = true,
     .doc = "Internal: wind speeds in m/s per sensor that replace the station wind speed near the ground.",
     .hash = HashClass::Value},
};

// thermal-comfort-statistics only. subtype and comfort-stats-method have no server default, so
// FIELD_META records none for them.
inline constexpr FieldDef BLOCK_17[] = {
    {.key = "subtype",
     .type = Type::String,
     .enum_values = ENUM_SUBTYPE,
     .doc = "Which statistic is reported: hours of thermal comfort, of heat stress or of cold stress. Absent "
            "leaves the choice to the service.",
     .hash = HashClass::Value},
    {.key = "comfort-stats-method",
     .type = Type::String,
     .doc = "Name of the method that turns hourly UTCI values into comfort statistics. Absent means the "
            "service's own method.",
     .hash = HashClass::Value},
    {.key = "utci-output",
     .type = Type::String,
     .enum_values = ENUM_UTCI_OUTPUT,
     .doc = "Extra UTCI output: histogram adds, per sensor, the distribution of its hourly UTCI values. Absent "
            "means summary values only.",
     .hash = HashClass::Value},
};

// The whole field list of daylight-factor after analysis-type: 24 fields. Five have empty doc text
// (openings, sensor-points, sensor-surfaces, floor-uuid, floor-index), and
// exterior_ground_reflectance is the only Exclude.
inline constexpr FieldDef BLOCK_18[] = {
    {.key = "barriers",
     .type = Type::Object,
     .doc = "Opaque interior elements (walls, slabs, partitions) that block daylight, as meshes keyed by id.",
     .hash = HashClass::Group},
    {.key = "openings", .type = Type::Object, .doc = "", .hash = HashClass::Group},
    {.key = "buildings",
     .type = Type::Object,
     .doc = "Description of the analysed building from which rooms and storeys are found. Its value is part "
            "of the configuration hash.",
     .hash = HashClass::Value},
    {.key = "spatialVolumes",
     .type = Type::Object,
     .doc = "Room volumes keyed by id; sensor grids are laid out on the floors of these rooms.",
     .hash = HashClass::Group},
    {.key = "context-geometry",
     .type = Type::Object,
     .doc = "Surrounding buildings that obstruct the sky seen from the windows, as meshes keyed by id.",
     .hash = HashClass::Group},
    {.key = "ground-geometry",
     .type = Type::Object,
     .doc = "Ground and terrain meshes keyed by id; they reflect daylight towards the facades.",
     .hash = HashClass::Group},
    {.key = "vegetation",
     .type = Type::Object,
     .doc = "Trees that obstruct the sky seen from the windows, as meshes keyed by id.",
     .hash = HashClass::Group},
    {.key = "sensor-points", .type = Type::Array, .item_type = ItemType::Array, .doc = "", .hash = HashClass::Value},
    {.key = "sensor-surfaces", .type = Type::Object, .doc = "", .hash = HashClass::Group},
    {.key = "sensor-range",
     .type = Type::Object,
     .doc = "Restricts the analysis to part of the building (for example some floors or rooms). Absent means "
            "every room is analysed.",
     .hash = HashClass::Value},
    {.key = "floors",
     .type = Type::Array,
     .item_type = ItemType::Any,
     .doc = "Storey descriptions used to assign rooms and sensors to floors. Absent means storeys are derived "
            "from the room volumes.",
     .hash = HashClass::Value},
    {.key = "floor-uuid", .type = Type::String, .doc = "", .hash = HashClass::Value},
    {.key = "floor-index", .type = Type::Integer, .doc = "", .hash = HashClass::Value},
    {.key = "grid-size",
     .type = Type::Number,
     .exclusive_minimum = "0.0",
     .doc = "Spacing in metres of the sensor grid laid out in each room; must be greater than 0. Default "
            "0.5 m.",
     .hash = HashClass::Value,
     .server_default = "0.5"},
    {.key = "analysis-height",
     .type = Type::Number,
     .doc = "Height in metres of the sensor grid above the floor (the work plane). Default 0.8 m.",
     .hash = HashClass::Value,
     .server_default = "0.8"},
    {.key = "room_reflectances",
     .type = Type::Object,
     .doc = "Diffuse visible reflectances (0 to 1) of the room's floor, walls and ceiling. Default floor 0.2, "
            "walls 0.5, ceiling 0.7.",
     .hash = HashClass::Value,
     .server_default = "{\"floor\":0.2,\"walls\":0.5,\"ceiling\":0.7}"},
    {.key = "exterior_ground_reflectance",
     .type = Type::Number,
     .doc = "Accepted but ignored by this analysis; it never enters the configuration hash.",
     .hash = HashClass::Exclude},
    {.key = "window_area",
     .type = Type::Any,
     .doc = "Window area in square metres, or a description of the window areas per opening. Default 2.0.",
     .hash = HashClass::Value,
     .server_default = "2.0"},
    {.key = "use_obb",
     .type = Type::Boolean,
     .doc = "Fits rooms with oriented bounding boxes rather than axis-aligned ones, which suits rotated "
            "floor plans. Default true.",
     .hash = HashClass::Value,
     .server_default = "true"},
    {.key = "global_transform",
     .type = Type::Object,
     .doc = "Transform from the model's own coordinates to the site frame, applied to all geometry before the "
            "analysis. Absent means the geometry is already in the site frame.",
     .hash = HashClass::Value},
    {.key = "glazing-transmittance",
     .type = Type::Number,
     .doc = "Visible light transmittance (0 to 1) of the glazing. Default 0.63.",
     .hash = HashClass::Value,
     .server_default = "0.63"},
    {.key = "neighbour-shells",
     .type = Type::Boolean,
     .doc = "When true, the shells of neighbouring buildings are taken as obstructions. Absent leaves them "
            "out.",
     .hash = HashClass::Value},
    {.key = "target",
     .type = Type::String,
     .doc = "Id of the building or zone to analyse when the model holds several. Absent means all of them.",
     .hash = HashClass::Value},
    {.key = "analyticalModel",
     .type = Type::Object,
     .doc = "An analytical building model (rooms, surfaces and openings) given in place of the mesh inputs.",
     .hash = HashClass::Value},
};

// The whole field list of energy-balance after analysis-type, 18 fields. Its weather series use
// the WEATHER group, but they are defined here again with their own docs rather than taken from
// blocks 11 and 13.
inline constexpr FieldDef BLOCK_19[] = {
    {.key = "spatialVolumes",
     .type = Type::Object,
     .doc = "Thermal zones as closed volumes keyed by id; each zone gets its own energy balance.",
     .hash = HashClass::Group},
    {.key = "barriers",
     .type = Type::Object,
     .doc = "Interior walls and slabs between zones, as meshes keyed by id.",
     .hash = HashClass::Group},
    {.key = "openings", .type = Type::Object, .doc = "", .hash = HashClass::Group},
    {.key = "buildings",
     .type = Type::Object,
     .doc = "Description of the building envelope from which the thermal zones are derived. Its value is part "
            "of the configuration hash.",
     .hash = HashClass::Value},
    {.key = "analyticalModel",
     .type = Type::Object,
     .doc = "An analytical energy model (zones, constructions and openings) given in place of the mesh "
            "inputs.",
     .hash = HashClass::Value},
    {.key = "context-geometry",
     .type = Type::Object,
     .doc = "Surrounding buildings that shade the envelope, as meshes keyed by id.",
     .hash = HashClass::Group},
    {.key = "ground-geometry",
     .type = Type::Object,
     .doc = "Ground and terrain meshes keyed by id; they reflect solar radiation onto the envelope.",
     .hash = HashClass::Group},
    {.key = "dry-bulb-temperature",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .group = WEATHER,
     .doc = "Hourly outdoor air temperature in degrees Celsius, one value per simulated hour.",
     .hash = HashClass::Value},
    {.key = "global-horizontal-radiation",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .group = WEATHER,
     .doc = "Hourly global horizontal irradiance in W/m2, one value per simulated hour.",
     .hash = HashClass::Value},
    {.key = "direct-normal-radiation",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .group = WEATHER,
     .doc = "Hourly direct normal irradiance in W/m2, one value per simulated hour.",
     .hash = HashClass::Value},
    {.key = "diffuse-horizontal-radiation",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .group = WEATHER,
     .doc = "Hourly diffuse horizontal irradiance in W/m2, one value per simulated hour.",
     .hash = HashClass::Value},
    {.key = "latitude",
     .type = Type::Number,
     .minimum = "-90.0",
     .maximum = "90.0",
     .doc = "Site latitude in WGS84 degrees (-90 to 90), used for the sun positions of the solar gains.",
     .hash = HashClass::Value},
    {.key = "longitude",
     .type = Type::Number,
     .minimum = "-180.0",
     .maximum = "180.0",
     .doc = "Site longitude in WGS84 degrees (-180 to 180), used for the sun positions of the solar gains.",
     .hash = HashClass::Value},
    {.key = "energy-settings",
     .type = Type::Object,
     .doc = "Settings of the energy balance, such as set points, internal gains and ventilation. Absent means "
            "the service's defaults.",
     .hash = HashClass::Value},
    {.key = "operation",
     .type = Type::Any,
     .doc = "How the building is operated (occupancy and system schedules), as a profile name or a "
            "description. Absent means the service's default operation.",
     .hash = HashClass::Value},
    {.key = "solar-model",
     .type = Type::String,
     .enum_values = ENUM_SOLAR_MODEL,
     .doc = "How solar gains are found: legacy-flat estimates them from the horizontal radiation, irradiance "
            "computes the irradiance on each envelope surface. Default legacy-flat.",
     .hash = HashClass::Value,
     .server_default = "\"legacy-flat\""},
    {.key = "year",
     .type = Type::Integer,
     .doc = "Calendar year of the weather series, which fixes weekdays and leap days. Absent means the "
            "service's reference year.",
     .hash = HashClass::Value},
    {.key = "global_transform",
     .type = Type::Object,
     .doc = "Transform from the model's own coordinates to the site frame, applied to all geometry before the "
            "simulation. Absent means the geometry is already in the site frame.",
     .hash = HashClass::Value},
};

// wind-speed model only: both fields are single numbers, not WEATHER series, though blocks 13 and
// 21 use the same keys for hourly arrays.
inline constexpr FieldDef BLOCK_20[] = {
    {.key = "wind-speed",
     .type = Type::Number,
     .doc = "Reference wind speed in m/s at the weather station; the result scales with it.",
     .hash = HashClass::Value},
    {.key = "wind-direction",
     .type = Type::Number,
     .doc = "Direction the wind comes from, in degrees clockwise from north (0 to 360).",
     .hash = HashClass::Value},
};

// pedestrian-wind-comfort only: wind-speed and wind-direction become hourly number arrays in the
// WEATHER group, with wind-data as an alternative object.
inline constexpr FieldDef BLOCK_21[] = {
    {.key = "criteria",
     .type = Type::String,
     .enum_values = ENUM_CRITERIA,
     .doc = "Comfort criterion the local wind speeds are classified by, for example lawson-lddc or "
            "nen-8100-comfort.",
     .hash = HashClass::Value},
    {.key = "wind-speed",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .group = WEATHER,
     .doc = "Hourly wind speed in m/s as measured at the weather station, one value per hour.",
     .hash = HashClass::Value},
    {.key = "wind-direction",
     .type = Type::Array,
     .item_type = ItemType::Number,
     .group = WEATHER,
     .doc = "Hourly wind direction in degrees clockwise from north (where the wind comes from), one value per "
            "hour.",
     .hash = HashClass::Value},
    {.key = "wind-data",
     .type = Type::Object,
     .doc = "Wind statistics, such as the frequency of speeds by direction, given in place of the hourly "
            "series.",
     .hash = HashClass::Value},
};

// ---------------------------------------------------------------------------------------------
// Models: each list is a sequence of shared blocks
// ---------------------------------------------------------------------------------------------

using Block = std::span<const FieldDef>;

// Block n is BLOCKS[n - 1].
inline constexpr Block BLOCKS[] = {BLOCK_1,  BLOCK_2,  BLOCK_3,  BLOCK_4,  BLOCK_5,  BLOCK_6,  BLOCK_7,
                                   BLOCK_8,  BLOCK_9,  BLOCK_10, BLOCK_11, BLOCK_12, BLOCK_13, BLOCK_14,
                                   BLOCK_15, BLOCK_16, BLOCK_17, BLOCK_18, BLOCK_19, BLOCK_20, BLOCK_21};

// One analysis: its wire name, the request type named in the document, and the blocks that make up
// its field list.
struct ModelDef {
  // The key of the model's entry under "models", the text that model_fields matches, and what
  // Presentation.model names.
  std::string_view wire_name;
  // Written as "requestType". It need not be unique: direct-sun-hours and daylight-availability
  // share SolarHoursRequestFields.
  std::string_view request_type;
  // Each number must lie in 1 to 21, which block_numbers_valid checks at build time.
  std::span<const std::uint8_t> blocks;  // block numbers, in order
};

// Blocks 1 to 7 give 1 + 1 + 2 + 2 + 8 + 3 + 2 = 19 fields, in this order.
inline constexpr std::uint8_t SKY_VIEW_FACTORS[] = {1, 2, 3, 4, 5, 6, 7};
// Shared by two entries of MODELS, so their field lists are the same list.
inline constexpr std::uint8_t SOLAR_HOURS[] = {1, 2, 3, 4, 5, 6, 8, 9, 10};
inline constexpr std::uint8_t SOLAR_RADIATION[] = {1, 2, 3, 4, 5, 6, 8, 9, 11};
// Block 12 sits between blocks 3 and 6, so ground-materials comes after the vegetation fields and
// before ground-geometry.
inline constexpr std::uint8_t THERMAL_INDEX[] = {1, 2, 3, 12, 6, 8, 9, 11, 13, 14, 15, 16};
inline constexpr std::uint8_t THERMAL_STATISTICS[] = {1, 2, 3, 12, 6, 8, 9, 11, 13, 14, 16, 17};
// Two blocks: analysis-type, then the 24 fields of block 18, 25 fields in all.
inline constexpr std::uint8_t DAYLIGHT_FACTOR[] = {1, 18};
inline constexpr std::uint8_t ENERGY_BALANCE[] = {1, 19};
// Blocks 20 and 2 come before block 7, so the six fields run analysis-type, wind-speed,
// wind-direction, geometries, latitude, longitude.
inline constexpr std::uint8_t WIND_SPEED[] = {1, 20, 2, 7};
inline constexpr std::uint8_t PEDESTRIAN_WIND_COMFORT[] = {1, 21, 2, 7};

// Registry order: FIELD_META and the document both list the models in this order.
inline constexpr ModelDef MODELS[] = {
    {"sky-view-factors", "SvfRequestFields", SKY_VIEW_FACTORS},
    {"direct-sun-hours", "SolarHoursRequestFields", SOLAR_HOURS},
    {"daylight-availability", "SolarHoursRequestFields", SOLAR_HOURS},
    {"solar-radiation", "SolarRadiationRequestFields", SOLAR_RADIATION},
    {"thermal-comfort-index", "TciRequestFields", THERMAL_INDEX},
    {"thermal-comfort-statistics", "TcsRequestFields", THERMAL_STATISTICS},
    {"daylight-factor", "DaylightFactorRequestFields", DAYLIGHT_FACTOR},
    {"energy-balance", "EnergyBalanceRequestFields", ENERGY_BALANCE},
    {"wind-speed", "WindSpeedRequestFields", WIND_SPEED},
    {"pedestrian-wind-comfort", "PwcRequestFields", PEDESTRIAN_WIND_COMFORT},
};
// FIELD_META is sized by MODEL_COUNT and indexes MODELS up to that count, so this keeps the kernel
// table and the document the same length.
static_assert(std::size(MODELS) == field_meta::MODEL_COUNT);

// Each block number must lie in 1 to std::size(BLOCKS), that is 1 to 21, because both forms index
// BLOCKS[number - 1]; a 0 or a 22 fails the build.
constexpr bool block_numbers_valid() {
  for (const auto& m : MODELS)
    for (auto b : m.blocks)
      if (b < 1 || b > std::size(BLOCKS)) return false;
  return true;
}
static_assert(block_numbers_valid());

// Read only by the document writer. FIELD_META is projected from the blocks alone, so a
// presentation can change what hosts read but never a key, default, group or hash class.
inline constexpr Presentation PRESENTATIONS[] = {
    {.model = "thermal-comfort-statistics",
     .key = "physics",
     .enum_values = ENUM_PHYSICS_TCS,
     .rejected_values = PHYSICS_REJECTED_TCS,
     .deprecated_values = PHYSICS_DEPRECATED_TCS,
     .doc = "Surface-temperature physics: advanced, or advanced-moist which adds soil and surface moisture. v1 "
            "is deprecated and detail is refused on this model. Default advanced-moist."},
    // The wind-speed model's analysis type carries no host text.
    {.model = "wind-speed", .key = "analysis-type", .doc = ""},
};

}  // namespace ql_schemas::field_registry::source
