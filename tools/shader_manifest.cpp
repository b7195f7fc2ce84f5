/*
 * Turns manifest text into entries line by line and stops at the first bad line. Each line loses
 * its comment, is split into words, and has its index and stage checked before its entry is
 * appended. One table of stage names serves the lookups in both directions.
 */
#include "tools/shader_manifest.h"

#include <sstream>

namespace qel::shader_tools {

namespace {

struct StageName {
    const char* mName;
    EShaderStage mStage;
};
constexpr StageName kStageNames[] = {
    {"comp", EShaderStage::Compute},       {"vert", EShaderStage::Vertex}, {"frag", EShaderStage::Fragment},
    {"rgen", EShaderStage::RayGeneration}, {"rmiss", EShaderStage::Miss},  {"rchit", EShaderStage::ClosestHit},
};

std::string line_error(uint32_t line, const std::string& text) { return "line " + std::to_string(line) + ": " + text; }

}  // namespace

// Writes stage only on a match; for an unknown name it keeps the caller's value.
bool stage_from_name(const std::string& name, EShaderStage& stage) {
    for (const StageName& s : kStageNames) {
        if (name == s.mName) {
            stage = s.mStage;
            return true;
        }
    }
    return false;
}

const char* stage_name(EShaderStage stage) {
    for (const StageName& s : kStageNames) {
        if (s.mStage == stage) return s.mName;
    }
    return "unknown";
}

// Appends to out without clearing it. After a failure the entries of earlier lines are still
// there, so use out only when this returns true.
bool parse_shader_manifest(const std::string& text, std::vector<ManifestEntry>& out, std::string& error) {
    std::vector<bool> used(kShaderCount, false);
    std::istringstream lines(text);
    std::string line;
    // Blank and comment lines advance the number too, so messages match the line in the file.
    for (uint32_t number = 1; std::getline(lines, line); ++number) {
        const size_t hash = line.find('#');
        // The cut falls at the first '#' even inside a word, so no field can contain that
        // character.
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (words.empty()) continue;
        if (words.size() < 4) {
            error = line_error(number, "expected <index> <stage> <source> <entry point> [<define> ...]");
            return false;
        }
        ManifestEntry entry;
        entry.mLine = number;
        const std::string& index = words[0];
        // The length and digit tests must come before std::stoul, which would otherwise throw on
        // text such as "abc" or on a huge number.
        if (index.empty() || index.size() > 3 || index.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(index) >= kShaderCount) {
            error = line_error(number, "index '" + index + "' is not a number below " + std::to_string(kShaderCount));
            return false;
        }
        entry.mIndex = uint32_t(std::stoul(index));
        // Duplicates are found by value, not spelling: "7" and "007" are the same index.
        if (used[entry.mIndex]) {
            error = line_error(number, "index " + index + " is named twice");
            return false;
        }
        used[entry.mIndex] = true;
        if (!stage_from_name(words[1], entry.mStage)) {
            error = line_error(number, "unknown stage '" + words[1] + "'");
            return false;
        }
        entry.mSource = words[2];
        entry.mEntryPoint = words[3];
        entry.mDefines.assign(words.begin() + 4, words.end());
        out.push_back(std::move(entry));
    }
    return true;
}

bool is_engine_shader_index(uint32_t index) {
    return index < kShaderCount;
}

}  // namespace qel::shader_tools
