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

MetadataFile read_metadata(const std::string& docs_dir) {
    MetadataFile out;
    out.path = common::paths::join(docs_dir, pageplan::METADATA_FILENAME);
    try {
        out.value = file_manager::load_json(out.path, pageplan::MAX_METADATA_FILE_BYTES);
    } catch (const common::files::RefusedUnread&) {
        throw;  // no metadata of ours: told at once, never replaced
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

std::optional<std::string> MetadataFile::documented_graph() const {
    if (!value || !value->is_object()) return std::nullopt;
    const auto info = value->find("generation_info");
    if (info == value->end() || !info->is_object()) return std::nullopt;
    const auto digest = info->find(GRAPH_DIGEST_KEY);
    if (digest == info->end() || digest->is_null()) return std::nullopt;
    // A digest that is no digest cannot be compared with a graph's: taking
    // it for none would update docs whose graph nobody knows.
    const std::string* text = digest->is_string() ? &digest->get_ref<const std::string&>() : nullptr;
    if (!text || text->size() != 40 || text->find_first_not_of("0123456789abcdef") != std::string::npos)
        throw common::ValueError(path + ": generation_info." + GRAPH_DIGEST_KEY +
                                 " is not a graph digest (40 lower-case hex digits): " +
                                 common::dumps(*digest).substr(0, 60));
    return *text;
}

std::vector<std::string> MetadataFile::left_unowned() const {
    std::vector<std::string> out;
    if (!value || !value->is_object()) return out;
    const auto info = value->find("generation_info");
    if (info == value->end() || !info->is_object()) return out;
    const auto listed = info->find(UNOWNED_KEY);
    if (listed == info->end() || listed->is_null()) return out;
    // Taking a damaged list for none would drop components no page
    // documents from every later update.
    const auto refused = [&] {
        return common::ValueError(path + ": generation_info." + UNOWNED_KEY + " is not a list of component ids: " +
                                  common::dumps(*listed).substr(0, 60));
    };
    if (!listed->is_array()) throw refused();
    for (const auto& id : *listed) {
        if (!id.is_string() || id.get_ref<const std::string&>().empty()) throw refused();
        out.push_back(id.get<std::string>());
    }
    return out;
}

std::optional<std::string> MetadataFile::recorded_layout() const { return pageplan::recorded_layout_in(value); }

common::ordered_json MetadataFile::recordable() const {
    if (!error.empty()) throw common::ValueError(path + " cannot be read (" + error + "); left as it is");
    common::ordered_json meta = value.value_or(common::ordered_json::object());
    if (!meta.is_object()) throw common::ValueError(path + " does not hold a JSON object; left as it is");
    return meta;
}

std::optional<std::string> documented_graph(const std::string& docs_dir) {
    return read_metadata(docs_dir).documented_graph();
}

void check_recordable(const std::string& docs_dir) { read_metadata(docs_dir).recordable(); }

namespace {

// Sets the members of "generation_info" to `values` (a null one is
// removed), keeping every other member of the file.
void record_info(const std::string& docs_dir, const common::ordered_json& values) {
    const MetadataFile file = read_metadata(docs_dir);
    common::ordered_json meta = file.recordable();
    common::ordered_json& info = meta["generation_info"];
    if (!info.is_object()) info = common::ordered_json::object();
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it.value().is_null())
            info.erase(it.key());
        else
            info[it.key()] = it.value();
    }
    file_manager::save_json(meta, file.path);
}

}  // namespace

void record_layout(const std::string& docs_dir, const std::string& layout) {
    record_info(docs_dir, {{"layout", layout}});
}

void record_generation(const std::string& docs_dir, const std::string& layout, const std::string& digest,
                       const std::vector<std::string>& unowned) {
    common::ordered_json values{{"layout", layout}, {GRAPH_DIGEST_KEY, digest}};
    // Null marks the member to drop: a folder where every component is
    // documented reads as before the list was kept.
    values[UNOWNED_KEY] = unowned.empty() ? common::ordered_json(nullptr) : common::ordered_json(unowned);
    record_info(docs_dir, values);
}

}  // namespace lorewick::docs_metadata
