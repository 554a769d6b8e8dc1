// JSON text of the call record's entries.
#pragma once

#include <cstdint>
#include <string>

#include "kri/kri_handles.h"

namespace vexa::json {

void String(std::string& out, const char* s);  // quoted and escaped; null gives null
void Double(std::string& out, double v);       // %.17g, always with a point or exponent;
                                               // "inf", "-inf", "nan" as strings
void Int(std::string& out, int64_t v);
void UInt(std::string& out, uint64_t v);
void Address(std::string& out, const void* p);
void Ints(std::string& out, const int64_t* values, uint64_t n);
// {"kind":"tensor","null":false,"dtype":..,...}; `name` null omits "name".
void Tensor(std::string& out, const char* name, const kriTensor* t);
// "kind": "...", "op": "...", "lib": "...", "thread": n
void EntryHead(std::string& out, const char* kind, const char* op);

}  // namespace vexa::json
