/*
 * Pulls one counter out of the text that espefuse prints. The text is cut at the last marker,
 * parsed as a single JSON document and followed down to FLASH_CRYPT_CNT.value. Only a missing
 * counter yields 0; any other departure ends in fail, which throws, so no guessed number gets out.
 */
#include "tool_runner/efuse_summary.h"

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

const QString SUMMARY_MARKER = QStringLiteral("=== Run \"summary\" command ===");

[[noreturn]] void fail(const std::string& problem) {
    throw summary_error("The eFuse summary of espefuse could not be read: " + problem +
                        ". Check that the espefuse in use supports \"summary --format json\" "
                        "and that the board answers on the chosen port, then try again.");
}

// JSON readers differ on duplicate members; like most, the last one wins here.
std::optional<simdjson::dom::element> last_member(simdjson::dom::object object,
                                                  std::string_view key) {
    std::optional<simdjson::dom::element> found;
    for (const auto field : object) {
        if (field.key == key) {
            found = field.value;
        }
    }
    return found;
}

}  // namespace

quint64 flash_crypt_cnt_from_summary(const QString& output) {
    // Whatever is printed ahead of the marker would make the parse fail.
    const qsizetype marker = output.lastIndexOf(SUMMARY_MARKER);
    const QString piece = marker < 0 ? output : output.mid(marker + SUMMARY_MARKER.size());

    // The elements read below point into the parser's memory, so it has to live until the value is
    // out.
    simdjson::dom::parser parser;
    const simdjson::padded_string json(piece.toStdString());
    simdjson::dom::element document;
    if (const auto error = parser.parse(json).get(document); error) {
        fail(std::string("its output holds no JSON document (") + simdjson::error_message(error) +
             ")");
    }
    simdjson::dom::object summary;
    // get returns an error code, so a true condition here means failure.
    if (document.get(summary)) {
        fail("its JSON is not an object");
    }
    const auto counter = last_member(summary, "FLASH_CRYPT_CNT");
    if (!counter) {
        return 0;
    }
    simdjson::dom::object counter_object;
    if (counter->get(counter_object)) {
        fail("FLASH_CRYPT_CNT is not an object");
    }
    const auto value = last_member(counter_object, "value");
    if (!value) {
        fail("FLASH_CRYPT_CNT has no member \"value\"");
    }
    // simdjson reports integers that fit a signed 64-bit number as INT64, so a value of 7 takes
    // that branch; UINT64 holds only larger ones. A value of 7.0 is a double and is refused.
    switch (value->type()) {
        case simdjson::dom::element_type::UINT64:
            return value->get_uint64().value_unsafe();
        case simdjson::dom::element_type::INT64: {
            const int64_t number = value->get_int64().value_unsafe();
            if (number < 0) {
                fail("FLASH_CRYPT_CNT.value is negative (" + std::to_string(number) + ")");
            }
            return static_cast<quint64>(number);
        }
        default:
            fail("FLASH_CRYPT_CNT.value is not an integer");
    }
}
