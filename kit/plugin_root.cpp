/*
 * Builds a folder that can stand in for the installed plug-in root and holds extra plug-ins too.
 * MakePluginRoot reads the installed description file, links the installed and the own libraries
 * into one PlugIns folder, and writes a copy of the description with elements for the own ones
 * added. UsePluginRoot then points the process at that folder through the environment. The first
 * failure ends the work with a message, and links made before it stay in place.
 */
#include "tolva/kit/plugin_root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tolva_kit {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDescriptionFile = "Dll_Info_Config.xml";

// Reads the lowest byte first: 0x31637661 gives "avc1". Control characters, bytes beyond 0x7E and
// the three characters that would break a double-quoted XML attribute are refused, and text then
// holds just the characters before the refused one.
bool FourccText(uint32_t fourcc, std::string* text) {
    text->clear();
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        if (c < 0x20 || c > 0x7E || c == '"' || c == '<' || c == '&') {
            return false;
        }
        text->push_back(c);
    }
    return true;
}

// One <Library> element of the description file.
bool LibraryElement(const std::string& file, const std::vector<uint32_t>& fourccs,
                    const char* element, std::string* out, std::string* error) {
    *out = "<Library file=\"" + file + "\">";
    for (const uint32_t fourcc : fourccs) {
        std::string text;
        if (!FourccText(fourcc, &text)) {
            *error = file + ": a FourCC that is not four plain characters";
            return false;
        }
        *out += std::string("<") + element + " fourcc=\"" + text + "\"/>";
    }
    *out += "</Library>";
    return true;
}

bool Link(const fs::path& target, const fs::path& link, std::string* error) {
    std::error_code failure;
    // create_symlink fails on a name that exists, so a link from an earlier run has to go first.
    // The outcome of remove does not matter, as the next call overwrites failure; what could not
    // be removed makes that call fail.
    fs::remove(link, failure);
    fs::create_symlink(target, link, failure);
    if (failure) {
        *error = "cannot link " + link.string() + ": " + failure.message();
        return false;
    }
    return true;
}

}  // namespace

bool MakePluginRoot(const std::string& folder, const std::string& installed,
                    const std::vector<OwnPlugin>& own, std::string* error) {
    std::ifstream in(fs::path(installed) / kDescriptionFile);
    std::stringstream read;
    read << in.rdbuf();
    std::string description = read.str();
    const size_t encodersEnd = description.find("</Encoders>");
    const size_t muxersBegin = description.find("<Muxers>");
    // The order of the two tags is checked as well, because the insertions at the end rely on the
    // encoders' position being the earlier one.
    if (!in || encodersEnd == std::string::npos || muxersBegin == std::string::npos ||
        muxersBegin < encodersEnd) {
        *error = "cannot read the description file in " + installed;
        return false;
    }
    std::error_code failure;
    const fs::path plugins = fs::path(folder) / "PlugIns";
    // A folder that is there already is no error, so the same root can be made again.
    fs::create_directories(plugins, failure);
    if (failure) {
        *error = "cannot make " + plugins.string() + ": " + failure.message();
        return false;
    }
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(installed) / "PlugIns", failure)) {
        names.insert(entry.path().filename().string());
        // The target is made absolute because a relative one would be resolved from the folder of
        // the link, not from the current directory.
        if (!Link(fs::absolute(entry.path()), plugins / entry.path().filename(), error)) {
            return false;
        }
    }
    // If the folder could not be opened, the loop above ran zero times and the reason is still in
    // failure; Link uses an error code of its own.
    if (failure) {
        *error = "cannot read the plug-ins in " + installed + ": " + failure.message();
        return false;
    }
    std::string encoders;
    std::string muxers;
    for (const OwnPlugin& plugin : own) {
        const fs::path path(plugin.path);
        const std::string name = path.filename().string();
        // This follows symlinks, so a link to a library is accepted, while a folder or a missing
        // path is refused.
        if (!fs::is_regular_file(path, failure)) {
            *error = plugin.path + ": no such library";
            return false;
        }
        // names holds the installed libraries and the own ones so far. Without this test Link
        // would remove the earlier link of that name and put this one in its place.
        if (!names.insert(name).second) {
            *error = plugin.path + ": a plug-in of that name is there already";
            return false;
        }
        if (!Link(fs::absolute(path), plugins / name, error)) {
            return false;
        }
        std::string element;
        // A plug-in with both codecs and containers gets an element in each section. One with
        // neither is linked but not described.
        if (!plugin.codecs.empty()) {
            if (!LibraryElement(name, plugin.codecs, "Codec", &element, error)) {
                return false;
            }
            encoders += element;
        }
        if (!plugin.containers.empty()) {
            if (!LibraryElement(name, plugin.containers, "Container", &element, error)) {
                return false;
            }
            muxers += element;
        }
    }
    // Muxers first: inserting there leaves the encoders' position where it was.
    description.insert(muxersBegin + std::string("<Muxers>").size(), muxers);
    // Own encoders thus come after the installed ones, and own muxers before them.
    description.insert(encodersEnd, encoders);
    const fs::path file = fs::path(folder) / kDescriptionFile;
    // In the same folder as the final file, so that the rename stays within one file system.
    const fs::path temporary = fs::path(folder) / (std::string(kDescriptionFile) + ".new");
    std::ofstream out(temporary, std::ios::trunc);
    out << description;
    // Closed before the rename, so that buffered text is written out; an error in doing so shows
    // in the state of out.
    out.close();
    fs::rename(temporary, file, failure);
    if (!out || failure) {
        *error = "cannot write " + file.string();
        return false;
    }
    return true;
}

// One folder serves for both variables because MakePluginRoot puts the description file and
// PlugIns side by side. The 1 replaces values that are already set. setenv changes the whole
// process, so call this before other threads read the environment.
void UsePluginRoot(const std::string& folder) {
    setenv("TOLVA_CONFIG_DIR", folder.c_str(), 1);
    setenv("TOLVA_PLUGIN_ROOT", folder.c_str(), 1);
}

}  // namespace tolva_kit
