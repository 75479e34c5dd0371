// SPDX-License-Identifier: LGPL-2.1-or-later
// The wire contract header against the documents that peers are written from: a careless
// edit of either side makes these fail. The tables are read from the Markdown itself.
#include <gtest/gtest.h>
#include <velmora.h>
#include <velmora_common/ptz_socket_client.h>
#include <velmora_common/wire.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Row = std::vector<std::string>;

// A document that cannot be opened gives an empty string and no error here; the failure shows in
// the caller, whose sections, tables or patterns then come up empty.
std::string ReadDoc(const std::string &name) {
  std::ifstream in(std::string(VELMORA_DOCS_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text from the heading that starts with `heading` to the next heading of its level or
// above; empty when there is no such heading.
std::string Section(const std::string &doc, const std::string &heading) {
  // The newline ties the match to the start of a line, so the same words within a sentence are
  // passed over. A heading on the very first line of the document is not found.
  size_t start = doc.find("\n" + heading);
  if (start == std::string::npos) return "";
  size_t level = heading.find_first_not_of('#');
  size_t end = start + 1;
  while ((end = doc.find("\n#", end + 1)) != std::string::npos) {
    // end is at the newline, so the hashes start at end + 1. For a level 2 section, "### Request
    // frame" counts 3 and stays inside, while the next level 2 heading counts 2 and ends it.
    size_t hashes = doc.find_first_not_of('#', end + 1) - (end + 1);
    if (hashes <= level) break;
  }
  return doc.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string Trim(std::string cell) {
  const char *strip = " `\"*";
  // For a cell made up of stripped characters find_first_not_of gives npos and this erase empties
  // it; in the next line npos + 1 wraps to 0, which is still a valid place to erase from.
  // Characters inside the cell stay, and the object path check relies on that.
  cell.erase(0, cell.find_first_not_of(strip));
  cell.erase(cell.find_last_not_of(strip) + 1);
  return cell;
}

// The body rows of every table in text, cells trimmed of spaces, backticks and quotes.
std::vector<Row> TableRows(const std::string &text) {
  std::vector<Row> rows;
  std::istringstream lines(text);
  std::string line;
  bool in_table = false;
  while (std::getline(lines, line)) {
    if (line.rfind("|", 0) != 0) {
      in_table = false;
      continue;
    }
    if (line.rfind("|---", 0) == 0) {
      in_table = true;  // header row above it is skipped
      continue;
    }
    if (!in_table) continue;
    Row row;
    // Dropping the first bar keeps an empty cell from taking index 0: "| 1 | queue |" gives "1"
    // and "queue", and the closing bar adds no cell.
    std::stringstream cells(line.substr(1));
    std::string cell;
    while (std::getline(cells, cell, '|')) row.push_back(Trim(cell));
    rows.push_back(row);
  }
  return rows;
}

// The first cells of the rows whose first cell is a quoted name ("MovePTZ").
std::set<std::string> QuotedFirstCells(const std::string &text) {
  std::set<std::string> names;
  // The pattern wants letters between quotes with one space on each side, so header and separator
  // rows drop out without tracking where tables begin.
  std::regex quoted("^\\| \"([A-Za-z]+)\" \\|");
  std::istringstream lines(text);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line))
    if (std::regex_search(line, m, quoted)) names.insert(m[1]);
  return names;
}

TEST(WireContract, CommandCodesMatchTheProtocolTable) {
  // Column 0 holds the code and column 1 the name. A row that is too short or a code that is not a
  // number throws, which googletest reports as a failure.
  std::map<std::string, int> documented;
  for (const Row &row : TableRows(Section(ReadDoc("protocol.md"), "## 4. Commands")))
    documented[row.at(1)] = std::stoi(row.at(0));
  const std::map<std::string, int> header = {
      {"extended move", VELMORA_CMD_MOVE_PTZ_EXT},
      {"auxiliary", VELMORA_CMD_AUXILIARY},
      {"on-screen menu", VELMORA_CMD_OSD_MENU},
      {"image", VELMORA_CMD_IMAGE},
      {"queue", VELMORA_CMD_QUEUE},
  };
  // Comparing whole maps catches a row missing on either side as well as a changed code.
  EXPECT_EQ(documented, header);
  // The public header's names for the same codes.
  static_assert(PTZ_CMD_MOVE_PTZ_EXT == VELMORA_CMD_MOVE_PTZ_EXT &&
                    PTZ_CMD_QUEUE == VELMORA_CMD_QUEUE &&
                    PTZ_CMD_AUXILIARY == VELMORA_CMD_AUXILIARY &&
                    PTZ_CMD_IMAGE == VELMORA_CMD_IMAGE && PTZ_CMD_OSD_MENU == VELMORA_CMD_OSD_MENU,
                "public command codes");
}

TEST(WireContract, FrameConstantsMatchTheProtocol) {
  const std::string doc = ReadDoc("protocol.md");
  std::smatch m;
  // The match results point into the searched string, so each section is kept in a variable and
  // not passed as a temporary.
  const std::string framing = Section(doc, "## 2. Transport framing");
  ASSERT_TRUE(std::regex_search(framing, m, std::regex("≤ \\*N\\* ≤ (\\d+)")));
  EXPECT_EQ(std::stoul(m[1]), VELMORA_FRAME_MAX_BODY);
  static_assert(VELMORA_FRAME_MAX_BODY == PTZ_SOCKET_MAX_FRAME, "client's frame limit");
  // The offset at which the body starts is the size of the header before it; the request and reply
  // checks below work the same way.
  ASSERT_TRUE(std::regex_search(framing, m, std::regex("\\| (\\d+) \\| \\*N\\* \\| body \\|")));
  EXPECT_EQ(std::stoi(m[1]), VELMORA_FRAME_HEADER_SIZE);

  const std::string request = Section(doc, "### Request frame");
  ASSERT_TRUE(std::regex_search(request, m, std::regex("\\| (\\d+) \\| \\*P\\* \\| payload")));
  EXPECT_EQ(std::stoi(m[1]), VELMORA_REQUEST_HEADER_SIZE);
  const std::string reply = Section(doc, "### Reply frame");
  // Markdown writes the bars of |L| inside a table as a backslash and a bar, so the pattern asks
  // for both characters on each side.
  ASSERT_TRUE(std::regex_search(reply, m, std::regex("\\| (\\d+) \\| \\\\\\|\\*L\\*\\\\\\| \\|")));
  EXPECT_EQ(std::stoi(m[1]), VELMORA_REPLY_HEADER_SIZE);

  // The prose may wrap between these words, so \s+ also accepts a line break.
  ASSERT_TRUE(std::regex_search(doc, m, std::regex("use a\\s+(\\d+)-byte\\s+buffer")));
  EXPECT_EQ(std::stoi(m[1]), VELMORA_SYNC_REPLY_CAPACITY);
  ASSERT_TRUE(std::regex_search(doc, m, std::regex("NULL string \\| u32 `0x([0-9A-F]+)`")));
  // Read as hexadecimal and unsigned long, because 0xFFFFFFFF does not fit in an int.
  EXPECT_EQ(std::stoul(m[1], nullptr, 16), VELMORA_NULL_STRING_LENGTH);
  ASSERT_TRUE(std::regex_search(doc, m, std::regex("have the domain\\s+value\\s+0x([0-9A-F]+)")));
  EXPECT_EQ(std::stoul(m[1], nullptr, 16),
            static_cast<unsigned long>(VELMORA_SIM_SOCKET_ERROR_DOMAIN));
}

TEST(WireContract, MotionModesMatchTheConvention) {
  std::map<std::string, int> documented;
  const std::string convention = Section(ReadDoc("protocol.md"), "## The motion convention");
  // Skips tables that come before the modes. If the phrase is gone, find gives npos and substr
  // throws, so the test fails instead of reading another table.
  for (const Row &row : TableRows(convention.substr(convention.find("Modes, per axis"))))
    documented[row.at(1)] = std::stoi(row.at(0));
  const std::map<std::string, int> header = {
      {"absolute", VELMORA_MOVE_MODE_ABSOLUTE},
      {"relative", VELMORA_MOVE_MODE_RELATIVE},
      {"continuous", VELMORA_MOVE_MODE_CONTINUOUS},
      {"stop", VELMORA_MOVE_MODE_STOP},
      {"keep", VELMORA_MOVE_MODE_KEEP},
  };
  EXPECT_EQ(documented, header);
}

TEST(WireContract, BusObjectsMatchTheSimulatorTable) {
  std::map<std::string, std::string> documented;  // interface -> object path
  for (const Row &row : TableRows(Section(ReadDoc("simulator.md"), "## 3. Bus names"))) {
    // Trim took the outer backticks, so the path runs up to the first one left, the end of its
    // code span; what follows in the cell is cut off. With none left the whole cell is kept.
    std::string path = row.at(0).substr(0, row.at(0).find('`'));
    // The channel placeholder of the document becomes the %d of the header's printf formats, so
    // the strings can be equal.
    path = std::regex_replace(path, std::regex("<channel>"), "%d");
    documented[row.at(1)] = path;
  }
  const std::map<std::string, std::string> header = {
      {VELMORA_BUS_COORDINATOR_INTERFACE, VELMORA_BUS_COORDINATOR_CHANNEL_PATH_FORMAT},
      {VELMORA_BUS_USER_GROUPS_INTERFACE, VELMORA_BUS_USER_GROUPS_PATH},
      {VELMORA_BUS_SOCKET_INTERFACE, VELMORA_BUS_SOCKET_PATH_FORMAT},
      {VELMORA_BUS_SIM_CONTROL_INTERFACE, VELMORA_BUS_SIM_CONTROL_PATH},
  };
  EXPECT_EQ(documented, header);
  EXPECT_EQ(std::string(VELMORA_BUS_COORDINATOR_PATH) + "/%d",
            VELMORA_BUS_COORDINATOR_CHANNEL_PATH_FORMAT);
}

TEST(WireContract, MethodsPropertiesAndSignalMatchTheSimulatorTables) {
  const std::string doc = ReadDoc("simulator.md");
  const std::set<std::string> coordinator = {
      VELMORA_METHOD_MOVE_PTZ,
      VELMORA_METHOD_GOTO_HOME,
      VELMORA_METHOD_GOTO_PRESET_NUMBER,
      VELMORA_METHOD_GOTO_PRESET_NAME,
      VELMORA_METHOD_SET_PRESET_NUMBER,
      VELMORA_METHOD_SET_PRESET_NAME,
      VELMORA_METHOD_REMOVE_PRESET_NUMBER,
      VELMORA_METHOD_REMOVE_PRESET_NAME,
      VELMORA_METHOD_CREATE_PRESET,
      VELMORA_METHOD_QUERY_PRESETS,
      VELMORA_PROPERTY_DRIVER_MOVE_CAPABILITIES,
      VELMORA_PROPERTY_DRIVER_EXTRA_CAPABILITIES,
  };
  EXPECT_EQ(QuotedFirstCells(Section(doc, "## 4. Coordinator methods")), coordinator);
  const std::set<std::string> user_groups = {VELMORA_METHOD_USER_GROUP_ADD,
                                             VELMORA_METHOD_USER_GROUP_REMOVE};
  EXPECT_EQ(QuotedFirstCells(Section(doc, "## 6. User groups")), user_groups);
  EXPECT_NE(Section(doc, "## 5. The " VELMORA_SIGNAL_PTZ_ACTION " signal"), "");
  EXPECT_NE(Section(doc, "## 3. Bus names").find("\"" VELMORA_METHOD_GET_SOCKET "\""),
            std::string::npos);
}

TEST(WireContract, StatusCacheGroupsAndKeysMatchTheSimulatorTables) {
  const std::string section = Section(ReadDoc("simulator.md"), "## 8. Status cache");
  // The two group names cut the section in two, and the limit group has to come first for the
  // slice between them to be right.
  const size_t limits_at = section.find("\"PTZ_LIMIT_IS*N*\"");
  const size_t position_at = section.find("\"PTZ_POSITION_IS*N*\"");
  ASSERT_NE(limits_at, std::string::npos);
  ASSERT_NE(position_at, std::string::npos);
  EXPECT_EQ(std::string(VELMORA_SC_LIMIT_GROUP_FORMAT), "PTZ_LIMIT_IS%d");
  EXPECT_EQ(std::string(VELMORA_SC_POSITION_GROUP_FORMAT), "PTZ_POSITION_IS%d");

  // One cell can list several keys parted by commas. They are returned in document order in a
  // vector, so the header lists below must follow that order too.
  auto keys_of = [](const std::string &text) {
    std::vector<std::string> keys;
    for (const Row &row : TableRows(text)) {
      std::stringstream cell(row.at(0));
      std::string key;
      while (std::getline(cell, key, ',')) keys.push_back(Trim(key));
    }
    return keys;
  };
  const std::vector<std::string> limit_keys = {
      VELMORA_SC_KEY_MIN_PAN,         VELMORA_SC_KEY_MAX_PAN,         VELMORA_SC_KEY_MIN_TILT,
      VELMORA_SC_KEY_MAX_TILT,        VELMORA_SC_KEY_MIN_ZOOM,        VELMORA_SC_KEY_MAX_ZOOM,
      VELMORA_SC_KEY_MIN_IRIS,        VELMORA_SC_KEY_MAX_IRIS,        VELMORA_SC_KEY_MIN_FOCUS,
      VELMORA_SC_KEY_MAX_FOCUS,       VELMORA_SC_KEY_MIN_BRIGHTNESS,  VELMORA_SC_KEY_MAX_BRIGHTNESS,
      VELMORA_SC_KEY_MIN_FIELD_ANGLE, VELMORA_SC_KEY_MAX_FIELD_ANGLE,
  };
  EXPECT_EQ(keys_of(section.substr(limits_at, position_at - limits_at)), limit_keys);
  const std::vector<std::string> position_keys = {
      VELMORA_SC_KEY_PAN_DEG,     VELMORA_SC_KEY_TILT_DEG,     VELMORA_SC_KEY_PAN_STATUS,
      VELMORA_SC_KEY_TILT_STATUS, VELMORA_SC_KEY_ZOOM_STATUS,  VELMORA_SC_KEY_ZOOM_ORVEX,
      VELMORA_SC_KEY_ZOOM_MAG,    VELMORA_SC_KEY_ZOOM_HFOV,    VELMORA_SC_KEY_ZOOM_VFOV,
      VELMORA_SC_KEY_IRIS_ORVEX,  VELMORA_SC_KEY_FOCUS_ORVEX,  VELMORA_SC_KEY_BRIGHTNESS_ORVEX,
      VELMORA_SC_KEY_IRIS_STATUS, VELMORA_SC_KEY_FOCUS_STATUS, VELMORA_SC_KEY_BRIGHTNESS_STATUS,
      VELMORA_SC_KEY_UPDATE_RATE, VELMORA_SC_KEY_TIME_VAL,
  };
  EXPECT_EQ(keys_of(section.substr(position_at)), position_keys);

  // The status cache's own page names the same two groups.
  const std::string cache = ReadDoc("status-cache.md");
  EXPECT_NE(cache.find("`PTZ_POSITION_IS<n>` and `PTZ_LIMIT_IS<n>`"), std::string::npos);
}

TEST(WireContract, ConfigurationNamesMatchTheSimulatorOptions) {
  // The checks below look for exact phrases, quotes included, so rewording the sentence fails them
  // even if the names are unchanged.
  const std::string options = Section(ReadDoc("simulator.md"), "## 2. Options");
  EXPECT_NE(
      options.find("\"" VELMORA_CONF_KEY_CHANNELS "\" of section \"" VELMORA_CONF_GROUP_PTZ "\""),
      std::string::npos);
  EXPECT_NE(options.find("\"" VELMORA_CONF_KEY_MAX_PRESETS "\" of \"" VELMORA_CONF_GROUP_PTZ "\""),
            std::string::npos);
}

}  // namespace
