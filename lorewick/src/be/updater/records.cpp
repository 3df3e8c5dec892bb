/*
 * Serialises the update record to ordered JSON. The verdict and cost records map field by field
 * through the record macro. The whole record gathers its lists plus two totals computed over the
 * calls. Verdicts and calls are kept in the order they were added, and to_dict writes them in that
 * order.
 */
#include "lorewick/src/be/updater/records.hpp"

#include "common/json_record.hpp"

namespace lorewick::updater::records {

using common::ordered_json;

COMMON_JSON_RECORD(PageVerdict, page, verdict, reason, leaf, on_disk)
ordered_json PageVerdict::to_dict() const { return *this; }

COMMON_JSON_RECORD(CallCost, kind, leaf, seconds, usage, error)
ordered_json CallCost::to_dict() const { return *this; }

void UpdateRecord::add_verdict(PageVerdict verdict) { verdicts.push_back(std::move(verdict)); }

void UpdateRecord::add_call(CallCost call) { calls.push_back(std::move(call)); }

ordered_json UpdateRecord::total_usage() const {
    ordered_json total = ordered_json::object();
    for (const auto& c : calls) {
        // A call that reported no usage, or whose usage is not an object, adds nothing to the
        // total.
        if (!c.usage || !c.usage->is_object()) continue;
        for (const auto& [key, value] : c.usage->items()) {
            if (!value.is_number() || value.is_boolean()) continue;
            auto it = total.find(key);
            if (it == total.end()) {
                // A key's first value fixes its place in the object, so the totals follow
                // first-seen order. Integer sums stay integers, but once either side is a float
                // the sum is a double: 3 and 2.5 give 5.5.
                total[key] = value;
            } else if (it->is_number_integer() && value.is_number_integer()) {
                *it = it->get<long long>() + value.get<long long>();
            } else {
                *it = it->get<double>() + value.get<double>();
            }
        }
    }
    return total;
}

double UpdateRecord::total_seconds() const {
    double s = 0.0;
    for (const auto& c : calls) s += c.seconds;
    return s;
}

ordered_json UpdateRecord::to_dict() const {
    ordered_json out = ordered_json::object();
    ordered_json ws = ordered_json::object();
    for (const auto& [leaf, stems] : write_sets) ws[leaf] = stems;
    out["write_sets"] = ws;
    out["pages_removed"] = pages_removed;
    out["pages_written"] = pages_written;
    out["detector_notes"] = detector_notes;
    ordered_json violations = ordered_json::array();
    for (const auto& v : write_set_violations) violations.push_back(v);
    out["write_set_violations"] = violations;
    ordered_json vs = ordered_json::array();
    for (const auto& v : verdicts) vs.push_back(v.to_dict());
    out["verdicts"] = vs;
    ordered_json cs = ordered_json::array();
    for (const auto& c : calls) cs.push_back(c.to_dict());
    out["calls"] = cs;
    // Both totals are recomputed here from calls, so they always match the calls written just
    // above them.
    out["total_usage"] = total_usage();
    out["total_seconds"] = total_seconds();
    out["unowned"] = unowned;
    return out;
}

}  // namespace lorewick::updater::records
