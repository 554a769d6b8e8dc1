/*
 * Builds JSON text by appending to a string the caller owns, so output order is simply call order
 * and nothing already in the string is touched. The scalar writers handle escaping and number
 * forms; the tensor writer composes them, reading the handle through the kriInspect functions.
 * Separators between top-level values are left to the caller.
 */
#include "json.h"

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "vexa_op.h"

namespace vexa::json {

void String(std::string& out, const char* s) {
    if (s == nullptr) {
        out += "null";
        return;
    }
    out += '"';
    for (const char* p = s; *p != '\0'; ++p) {
        // Unsigned, so that UTF-8 bytes of 0x80 and up are not negative and caught by the control
        // character test below.
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);  // UTF-8 passes through
                }
        }
    }
    out += '"';
}

void Double(std::string& out, double v) {
    // JSON has no literal for NaN or the infinities, so they are written as quoted strings.
    if (std::isnan(v)) {
        out += "\"nan\"";
    } else if (std::isinf(v)) {
        out += v > 0 ? "\"inf\"" : "\"-inf\"";
    } else {
        char buf[40];
        // 17 significant digits bring back the same double: 0.1 is written 0.10000000000000001.
        std::snprintf(buf, sizeof(buf), "%.17g", v);
        out += buf;
        // Stay a JSON float (1.0, -0.0), never read back as an integer.
        if (std::strpbrk(buf, ".eE") == nullptr)
            out += ".0";
    }
}

void Int(std::string& out, int64_t v) {
    out += std::to_string(v);
}

void UInt(std::string& out, uint64_t v) {
    out += std::to_string(v);
}

void Address(std::string& out, const void* p) {
    out += std::to_string(reinterpret_cast<uintptr_t>(p));
}

// With n of 0 this writes [] and never reads values, which may then be null.
void Ints(std::string& out, const int64_t* values, uint64_t n) {
    out += '[';
    for (uint64_t i = 0; i < n; ++i) {
        if (i != 0)
            out += ',';
        Int(out, values[i]);
    }
    out += ']';
}

void Tensor(std::string& out, const char* name, const kriTensor* t) {
    out += '{';
    if (name != nullptr) {
        out += "\"name\":";
        String(out, name);
        out += ',';
    }
    out += "\"kind\":\"tensor\",\"null\":";
    // A null handle still yields a complete object, with its name if given, ending at "null":true.
    if (t == nullptr) {
        out += "true}";
        return;
    }
    const uint64_t rank = kriInspectTensorRank(t);
    out += "false,\"dtype\":";
    Int(out, kriInspectTensorDataType(t));
    out += ",\"sizes\":";
    Ints(out, kriInspectTensorSizes(t), rank);
    out += ",\"strides\":";
    Ints(out, kriInspectTensorStrides(t), rank);
    out += ",\"offset\":";
    Int(out, kriInspectTensorOffset(t));
    out += ",\"format\":";
    Int(out, kriInspectTensorFormat(t));
    out += ",\"storage_dims\":";
    Ints(out, kriInspectTensorStorageDims(t), kriInspectTensorStorageRank(t));
    out += ",\"data\":";
    Address(out, kriInspectTensorData(t));
    out += '}';
}

// Writes members without braces or a trailing comma: the caller opens and closes the object. The
// thread id is fetched once per thread, then reused.
void EntryHead(std::string& out, const char* kind, const char* op) {
    static thread_local const int64_t tid = gettid();
    out += "\"kind\": ";
    String(out, kind);
    out += ", \"op\": ";
    String(out, op);
    out += ", \"lib\": ";
    String(out, detail::kLibMark);
    out += ", \"thread\": ";
    Int(out, tid);
}

}  // namespace vexa::json
