#include "lorewick/src/be/docs_metadata.hpp"

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/file_manager.hpp"

namespace lorewick::docs_metadata {

std::string graph_digest(const std::string& graph_path) { return common::sha1_hex(common::files::read_bytes(graph_path)); }

std::optional<std::string> documented_graph(const std::string& docs_dir) {
    std::optional<common::ordered_json> meta;
    try {
        meta = file_manager::load_json(common::paths::join(docs_dir, pageplan::METADATA_FILENAME));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!meta || !meta->is_object()) return std::nullopt;
    const auto info = meta->find("generation_info");
    if (info == meta->end() || !info->is_object()) return std::nullopt;
    const auto digest = info->find(GRAPH_DIGEST_KEY);
    if (digest == info->end() || digest->is_null()) return std::nullopt;
    // A digest that is no digest cannot be compared with a graph's: taking
    // it for none would update docs whose graph nobody knows.
    const std::string* text = digest->is_string() ? &digest->get_ref<const std::string&>() : nullptr;
    if (!text || text->size() != 40 || text->find_first_not_of("0123456789abcdef") != std::string::npos)
        throw common::ValueError(common::paths::join(docs_dir, pageplan::METADATA_FILENAME) + ": generation_info." +
                                 GRAPH_DIGEST_KEY + " is not a graph digest (40 lower-case hex digits): " +
                                 common::dumps(*digest).substr(0, 60));
    return *text;
}

namespace {

common::ordered_json recordable_metadata(const std::string& path) {
    common::ordered_json meta;
    try {
        meta = file_manager::load_json(path).value_or(common::ordered_json::object());
    } catch (const std::exception& e) {
        throw common::ValueError(path + " cannot be read (" + e.what() + "); left as it is");
    }
    if (!meta.is_object()) throw common::ValueError(path + " does not hold a JSON object; left as it is");
    return meta;
}

}  // namespace

void check_recordable(const std::string& docs_dir) {
    recordable_metadata(common::paths::join(docs_dir, pageplan::METADATA_FILENAME));
}

namespace {

// Sets the members of "generation_info" to `values`, keeping every other
// member of the file.
void record_info(const std::string& docs_dir, const common::ordered_json& values) {
    const std::string path = common::paths::join(docs_dir, pageplan::METADATA_FILENAME);
    common::ordered_json meta = recordable_metadata(path);
    common::ordered_json& info = meta["generation_info"];
    if (!info.is_object()) info = common::ordered_json::object();
    for (auto it = values.begin(); it != values.end(); ++it) info[it.key()] = it.value();
    file_manager::save_json(meta, path);
}

}  // namespace

void record_layout(const std::string& docs_dir, const std::string& layout) {
    record_info(docs_dir, {{"layout", layout}});
}

void record_generation(const std::string& docs_dir, const std::string& layout, const std::string& digest) {
    record_info(docs_dir, {{"layout", layout}, {GRAPH_DIGEST_KEY, digest}});
}

}  // namespace lorewick::docs_metadata
