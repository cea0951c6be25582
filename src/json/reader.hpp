// The JSON reader, the one header its users include. It reads answers in one
// pass straight into records or into the json::Value the writer would make
// of them, with fixed messages and positions. Its parts, by job:
//
//   json/lexer.hpp   the reading state over one text: tokens, numbers,
//                    strings, skipping, errors and their positions
//   json/codecs.hpp  json::Codec<T>: how a value of each type is read and written
//   json/record.hpp  what a record description is (the struct, one row per
//                    field, the record options), and the walks over a
//                    record's object and array forms
//   json/read.hpp    whole answers: from_text, from_body, value_from_text,
//                    read_value
#pragma once

#include "json/codecs.hpp"
#include "json/datetime.hpp"
#include "json/decimal.hpp"
#include "json/error.hpp"
#include "json/lexer.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/utf8.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
