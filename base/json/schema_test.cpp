/*
 * Judges the schema compiler and validator by tables of rows, most of them a schema text, an
 * instance text and the expected verdict. Both texts are parsed, the schema is compiled, the
 * instance is validated, and the verdict is whether the violation list is empty. One test compares
 * the exact violation texts and their order, and another table stops at compilation and looks at
 * the error message. The tables are function-local statics returned by reference, so a suite's
 * values and its test names come from the same rows. The last test takes schemas whose evaluation
 * would not end in usable time without a limit.
 */
#include "base/json/schema.hpp"

#include "base/json/json.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::json {
namespace {

// Takes any JSON text, scalars included, since rows such as "false" and "3" are whole documents. A
// text that does not parse is recorded as a failure that does not stop the test, and a
// default-constructed Value stands in for it, so callers need no error path of their own.
Value doc(std::string_view text) {
  auto v = parse_text(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

// Runs one instance through a schema that is expected to compile. Tests of documents that must not
// compile call compile() themselves, because here a compile error counts as a test failure.
std::vector<std::string> check(std::string_view schema, std::string_view instance) {
  auto compiled = CompiledSchema::compile(doc(schema));
  EXPECT_TRUE(compiled.has_value()) << schema << ": " << (compiled ? "" : compiled.error().text());
  // The made-up entry keeps the list non-empty, so a row that expects a valid instance fails at
  // its own comparison too. A row that expects a violation would match it, but the EXPECT_TRUE
  // above has already failed that test.
  if (!compiled) return {"(no schema)"};
  return compiled->validate(doc(instance));
}

// The views point at string literals, which live as long as the program, so copies of a row stay
// valid wherever the test framework keeps them.
struct Case {
  std::string_view schema;
  std::string_view instance;
  // True when validation must return no violation at all; the texts of the violations are not
  // compared in these tables.
  bool valid;
};

// A row's name: its schema and the instance it judges.
std::string schema_on_instance(const Case& c) {
  // The schema alone would not tell rows apart, as many are used with two instances. The views are
  // turned into strings first because a std::string and a std::string_view do not concatenate with
  // + before C++26.
  return std::string(c.schema) + " on " + std::string(c.instance);
}

// The table is built on the first call, so it does not depend on the initialization order of
// globals, and each later call returns the same rows in the same order.
const std::vector<Case>& keyword_cases() {
  // Rows without "$schema" run as 2020-12. Some turn on exact values: 1.0 is an integer except in
  // draft 4, and 0.07 must count as 7 times 0.01 although neither is exact in binary floating
  // point, so a plain remainder of doubles would refuse it. The string "é€" is 2 code points but 5
  // bytes, so a byte count would break maxLength 3. With oneOf, 3 meets both minimums and fails,
  // while 1 meets just the first and passes.
  static const std::vector<Case> rows = {
      {R"({"type":"string"})", R"("x")", true},
      // Older drafts do not know the dynamic references: they are annotations there, not lookups.
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","$recursiveRef":"#"})", "1", true},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","$dynamicRef":"#","type":"string"})", "1",
       false},
      {R"({"type":"string"})", "1", false},
      {R"({"type":["integer","null"]})", "null", true},
      {R"({"type":"integer"})", "1.0", true},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"integer"})", "1.0", false},
      {R"({"type":"integer"})", "1.5", false},
      {R"({"enum":[1,"a",{"k":[true]}]})", "1.0", true},
      {R"({"enum":[1,"a",{"k":[true]}]})", R"({"k":[true]})", true},
      {R"({"enum":[1,"a"]})", R"("b")", false},
      {R"({"const":{"a":1}})", R"({"a":1.0})", true},
      {R"({"minimum":2,"exclusiveMaximum":5})", "5", false},
      {R"({"minimum":2,"exclusiveMaximum":5})", "2", true},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","minimum":2,"exclusiveMinimum":true})", "2",
       false},
      {R"({"multipleOf":0.01})", "0.07", true},
      {R"({"multipleOf":3})", "10", false},
      {R"({"minLength":2,"maxLength":3})", R"("é€")", true},  // code points, not bytes
      {R"({"maxLength":1})", R"("é€")", false},
      {R"({"pattern":"^ab+$"})", R"("abbb")", true},
      {R"({"pattern":"b"})", R"("abc")", true},  // unanchored
      {R"({"pattern":"^ab+$"})", R"("ac")", false},
      {R"({"required":["a"],"properties":{"a":{"type":"number"}}})", R"({"a":"x"})", false},
      {R"({"required":["a"]})", R"({"b":1})", false},
      {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1})", true},
      {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":2})", false},
      {R"({"patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false})", R"({"x-a":"s"})",
       true},
      {R"({"patternProperties":{"^x-":{"type":"string"}}})", R"({"x-a":1})", false},
      {R"({"propertyNames":{"maxLength":2}})", R"({"abc":1})", false},
      {R"({"minProperties":1})", "{}", false},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})", false},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","dependencies":{"a":["b"]}})",
       R"({"a":1,"b":2})", true},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","dependencies":{"a":{"required":["c"]}}})",
       R"({"a":1})", false},
      {R"({"items":{"type":"integer"},"minItems":1,"uniqueItems":true})", "[1,2]", true},
      {R"({"items":{"type":"integer"},"uniqueItems":true})", "[1,1.0]", false},
      {R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a"])", true},
      {R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a",1])", false},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[{"type":"string"}],"additionalItems":false})",
       R"(["a",1])", false},
      {R"({"contains":{"const":3},"maxContains":1})", "[3,4,3]", false},
      {R"({"contains":{"const":3}})", "[1,2]", false},
      {R"({"allOf":[{"minimum":1},{"maximum":3}]})", "4", false},
      {R"({"anyOf":[{"type":"string"},{"minimum":3}]})", "4", true},
      {R"({"oneOf":[{"minimum":1},{"minimum":2}]})", "3", false},
      {R"({"oneOf":[{"minimum":1},{"minimum":2}]})", "1", true},
      {R"({"not":{"type":"null"}})", "null", false},
      {R"({"if":{"minimum":10},"then":{"multipleOf":5},"else":{"maximum":3}})", "15", true},
      {R"({"if":{"minimum":10},"then":{"multipleOf":5},"else":{"maximum":3}})", "4", false},
      {"false", "1", false},
      {"true", "1", true},
      {R"({"$defs":{"pos":{"minimum":0}},"properties":{"n":{"$ref":"#/$defs/pos"}}})", R"({"n":-1})", false},
      {R"({"$defs":{"a":{"$anchor":"num","type":"number"}},"$ref":"#num"})", "1", true},
      {R"({"$id":"https://ex.test/root.json","$defs":{"b":{"$id":"b.json","type":"string"}},"$ref":"b.json"})",
       "1", false},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"s":{"type":"string"}},"$ref":"#/definitions/s","type":"number"})",
       R"("x")", true},  // siblings of $ref ignored
      {R"({"properties":{"a":true},"unevaluatedProperties":false})", R"({"a":1,"b":2})", false},
      {R"({"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})", R"({"a":1})", true},
      {R"({"anyOf":[{"properties":{"a":true},"required":["a"]},{"properties":{"b":true},"required":["b"]}],"unevaluatedProperties":false})",
       R"({"b":1})", true},
      {R"({"prefixItems":[true],"unevaluatedItems":false})", "[1,2]", false},
      {R"({"format":"email"})", R"("not an address")", true},  // formats annotate only
      // Draft 4 takes booleans where additionalProperties and additionalItems stand.
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","properties":{"a":{}},"additionalProperties":false})",
       R"({"a":1,"b":2})", false},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","additionalProperties":true})", R"({"b":2})",
       true},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","items":[{}],"additionalItems":false})",
       "[1,2]", false},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","items":[{}],"additionalItems":false})", "[1]",
       true},
      // From 2020-12 on, the items "contains" matched are evaluated.
      {R"({"prefixItems":[true],"contains":{"type":"string"},"unevaluatedItems":false})", R"([1,"foo"])",
       true},
      {R"({"prefixItems":[true],"contains":{"type":"string"},"unevaluatedItems":false})", R"([1,2,"foo"])",
       false},
      {R"({"allOf":[{"contains":{"multipleOf":2}},{"contains":{"multipleOf":3}}],"unevaluatedItems":{"multipleOf":5}})",
       "[2,3,4,5,6]", true},
      {R"({"allOf":[{"contains":{"multipleOf":2}},{"contains":{"multipleOf":3}}],"unevaluatedItems":{"multipleOf":5}})",
       "[2,3,4,7,8]", false},
      {R"({"if":{"contains":{"const":"a"}},"then":{"if":{"contains":{"const":"b"}},"then":{"if":{"contains":{"const":"c"}}}},"unevaluatedItems":false})",
       R"(["a","b","a","b","a"])", true},
      {R"({"if":{"contains":{"const":"a"}},"then":{"if":{"contains":{"const":"b"}},"then":{"if":{"contains":{"const":"c"}}}},"unevaluatedItems":false})",
       R"(["b","b"])", false},
      {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","contains":{"type":"string"},"unevaluatedItems":false})",
       R"(["foo"])", false},
      // ECMAScript's long property names.
      {R"({"pattern":"^\\p{Letter}+$"})", R"("élan")", true},
      {R"({"pattern":"^\\p{Letter}+$"})", R"("a1")", false},
      {R"({"pattern":"^[\\p{Uppercase_Letter}\\p{digit}]+$"})", R"("É9")", true},
      {R"({"pattern":"^\\P{gc=Letter}$"})", R"("1")", true},
      {R"({"pattern":"^\\p{Script=Greek}$"})", R"("α")", true},
      {R"({"patternProperties":{"^\\p{Lowercase_Letter}":{"type":"string"}}})", R"({"ä":1})", false},
      {R"({"pattern":"^\\\\p{Letter}$"})", R"("\\p{Letter}")", true},  // an escaped backslash
  };
  // In the two-contains rows, [2,3,4,5,6] has 2, 4 and 6 evaluated by one branch and 3 and 6 by
  // the other; 5 is left over and passes multipleOf 5. In [2,3,4,7,8] the 7 is left over and
  // fails. For ["b","b"] the outer "if" finds no "a", so its "then" is not applied and both items
  // stay unevaluated. In the last pattern row the regex sees an escaped backslash followed by
  // literal text, so a rewrite of long property names must not touch it.
  return rows;
}

class JsonSchemaKeywords : public ::testing::TestWithParam<Case> {};

TEST_P(JsonSchemaKeywords, KeywordsAcrossDrafts) {
  const Case& c = GetParam();
  const auto errors = check(c.schema, c.instance);
  // The first violation is printed when a row expected to be valid is refused. In the opposite
  // failure the list is empty, and front() on an empty vector would be undefined.
  EXPECT_EQ(errors.empty(), c.valid) << (errors.empty() ? "" : errors.front());
}

INSTANTIATE_TEST_SUITE_P(Rows, JsonSchemaKeywords, ::testing::ValuesIn(keyword_cases()),
                         morva::test::row_names(keyword_cases(), schema_on_instance));

// Pins the wording, the location prefix and the order of the violations, which the tables leave
// open. All three must be reported, so evaluation may not stop at the first one.
TEST(JsonSchema, ViolationsNameTheInstanceLocation) {
  const auto errors =
      check(R"({"properties":{"age":{"minimum":18},"tags":{"items":{"type":"string"}}},"required":["name"]})",
            R"({"age":3,"tags":["a",2]})");
  // Violations inside the properties come before the root's own missing name. Array positions
  // count from zero, so the 2 after "a" is at /tags/1. The root's location is the empty string,
  // which is why the last text starts with a colon.
  const std::vector<std::string> expected = {
      "/age: 3 is less than the minimum of 18",
      "/tags/1: 2 is not of type \"string\"",
      ": \"name\" is a required property",
  };
  // Comparing whole vectors makes an extra, missing or reordered violation fail the test.
  EXPECT_EQ(errors, expected);
}

// Pairs a document that must be refused with a fragment of the expected error message.
const std::vector<std::pair<std::string_view, std::string_view>>& uncompiled_rows() {
  // The documents are well-formed JSON, so the refusal has to come from compile(). RE2 has no
  // lookbehind, hence the invalid pattern. Draft 4 has no boolean schemas, so true under
  // "properties" is an error there, although the keyword rows show it accepted for
  // "additionalProperties". An empty "allOf" is refused rather than read as a schema that accepts
  // everything.
  static const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {R"({"type":"text"})", "\"type\" must name JSON types"},
      {R"({"pattern":"(?<=a)b"})", "invalid pattern"},
      {R"({"$ref":"#/$defs/missing"})", "unresolvable reference \"#/$defs/missing\""},
      {R"({"$ref":"https://elsewhere.test/s.json"})", "unresolvable reference"},
      {R"({"minLength":-1})", "\"minLength\" must be a non-negative integer"},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","properties":{"a":true}})", "boolean schemas"},
      {R"({"$schema":"https://example.test/custom"})", "unknown \"$schema\""},
      {R"({"allOf":[]})", "\"allOf\" must be a non-empty array"},
      {"3", "a schema must be an object or a boolean"},
  };
  return rows;
}

class JsonSchemaUncompiled : public ::testing::TestWithParam<std::pair<std::string_view, std::string_view>> {
};

TEST_P(JsonSchemaUncompiled, DocumentsThatDoNotCompile) {
  const auto& [schema, message] = GetParam();
  auto compiled = CompiledSchema::compile(doc(schema));
  // This has to be an ASSERT: reading error() of an expected that holds a value is undefined, so
  // the test must stop here if the document compiled.
  ASSERT_FALSE(compiled.has_value());
  // A substring search lets the message carry more than the row states, such as the position of
  // the keyword or details from the regex library.
  EXPECT_NE(compiled.error().text().find(message), std::string::npos) << compiled.error().text();
}

// The schema text alone is enough as a name here, since no schema appears twice in this table.
INSTANTIATE_TEST_SUITE_P(Rows, JsonSchemaUncompiled, ::testing::ValuesIn(uncompiled_rows()),
                         morva::test::row_names(uncompiled_rows(),
                                                &std::pair<std::string_view, std::string_view>::first));

// A reference to a draft's own meta-schema resolves to the carried copy of it.
const std::vector<Case>& meta_schema_cases() {
  // The instances are themselves schemas, judged by the rules of their draft: {"minLength":-1}
  // breaks the rule that the value is non-negative, and "nope" is not a type name. The 2019-09 and
  // 2020-12 meta-schemas hand their keywords to separate vocabulary documents, so those rows also
  // need references between the carried texts to resolve. The last row points into such a document
  // by fragment and judges the plain number 3.
  static const std::vector<Case> rows = {
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","$ref":"http://json-schema.org/draft-04/schema#"})",
       R"({"minLength":1})", true},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","$ref":"http://json-schema.org/draft-04/schema#"})",
       R"({"minLength":-1})", false},
      {R"({"$schema":"http://json-schema.org/draft-06/schema#","$ref":"http://json-schema.org/draft-06/schema#"})",
       R"({"type":"nope"})", false},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","$ref":"http://json-schema.org/draft-07/schema#"})",
       R"({"minLength":1})", true},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","$ref":"http://json-schema.org/draft-07/schema#"})",
       R"({"minLength":-1})", false},
      {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","$ref":"https://json-schema.org/draft/2019-09/schema"})",
       R"({"minLength":1})", true},
      {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","$ref":"https://json-schema.org/draft/2019-09/schema"})",
       R"({"minLength":-1})", false},
      {R"({"$ref":"https://json-schema.org/draft/2020-12/schema"})", R"({"minLength":1})", true},
      {R"({"$ref":"https://json-schema.org/draft/2020-12/schema"})", R"({"minLength":-1})", false},
      {R"({"$ref":"https://json-schema.org/draft/2020-12/meta/validation#/$defs/nonNegativeInteger"})", "3",
       true},
  };
  return rows;
}

// A class of its own, though its parameter type is the same as for the keyword rows, because the
// framework runs a suite's tests for each table instantiated on that suite.
class JsonSchemaMetaSchemas : public ::testing::TestWithParam<Case> {};

TEST_P(JsonSchemaMetaSchemas, MetaSchemasOfTheDrafts) {
  const Case& c = GetParam();
  const auto errors = check(c.schema, c.instance);
  EXPECT_EQ(errors.empty(), c.valid) << (errors.empty() ? "" : errors.front());
}

INSTANTIATE_TEST_SUITE_P(Rows, JsonSchemaMetaSchemas, ::testing::ValuesIn(meta_schema_cases()),
                         morva::test::row_names(meta_schema_cases(), schema_on_instance));

// Carries a name of its own because the schemas are long and shared by several rows.
struct DynamicScopeCase {
  std::string_view name;
  // Owned, unlike the views beside it, because most of these schemas are put together at run time.
  std::string schema;
  std::string_view instance;
  bool valid;
};

// The helper schemas are statics declared ahead of the table, so they are complete when its rows
// copy them.
const std::vector<DynamicScopeCase>& dynamic_scope_cases() {
  // A tree node whose children are checked through "$dynamicRef":"#node", so which schema judges a
  // child depends on where evaluation started. It sets no limit on extra members.
  static constexpr std::string_view tree =
      R"({"$id":"https://ex.test/tree","$dynamicAnchor":"node","type":"object",)"
      R"("properties":{"data":true,"children":{"type":"array","items":{"$dynamicRef":"#node"}}}})";
  static const std::string strict_tree =
      R"({"$id":"https://ex.test/strict-tree","$dynamicAnchor":"node","$ref":"tree","unevaluatedProperties":false,)"
      R"("$defs":{"tree":)" +
      std::string(tree) + "}}";
  // With only the tree's own resource in scope, "#node" leads back to the tree itself, and the
  // misspelt member passes.
  static const std::string tree_alone = std::string(tree);
  // The outer resource declares "x" dynamically; the inner one as a plain or a dynamic anchor.
  auto anchored = [](std::string_view keyword) {
    // The keyword is spliced in as the key that declares "x" on the inner string schema. The outer
    // resource declares "x" dynamically on a number schema, so the type demanded of "p" shows
    // which declaration was chosen.
    return R"({"$id":"https://ex.test/outer","$ref":"inner","$defs":{"num":{"$dynamicAnchor":"x","type":"number"},)"
           R"("inner":{"$id":"https://ex.test/inner","properties":{"p":{"$dynamicRef":"#x"}},)"
           R"("$defs":{"s":{")" +
           std::string(keyword) + R"(":"x","type":"string"}}}}})";
  };
  // With a plain anchor in the inner resource the reference acts like "$ref" and finds the string
  // schema: "s" passes and 1 fails.
  static const std::string plain_anchor = anchored("$anchor");
  // With a dynamic anchor there the search goes outwards to the number schema, and both verdicts
  // turn round: 1 passes and "s" fails.
  static const std::string dynamic_anchor = anchored("$dynamicAnchor");
  // 2019-09: $recursiveRef climbs while the resources say $recursiveAnchor true.
  static const std::string recursive =
      R"({"$schema":"https://json-schema.org/draft/2019-09/schema","$id":"https://ex.test/r-strict",)"
      R"("$recursiveAnchor":true,"$ref":"r-tree","unevaluatedProperties":false,"$defs":{"r-tree":)"
      R"({"$id":"https://ex.test/r-tree","$recursiveAnchor":true,"type":"object",)"
      R"("properties":{"data":true,"children":{"type":"array","items":{"$recursiveRef":"#"}}}}}})";
  // Schemas that must refuse an instance are also given one they must accept, so a validator that
  // refuses or accepts everything cannot pass. The $recursiveRef rows repeat the strict tree's
  // pair of instances, with "$recursiveAnchor" true in both resources in place of a named anchor.
  static const std::vector<DynamicScopeCase> cases = {
      {"the strict tree refuses a misspelt member deep down", strict_tree, R"({"children":[{"daat":1}]})",
       false},
      {"the strict tree takes a well-formed tree", strict_tree, R"({"children":[{"data":1}]})", true},
      {"the tree alone takes the misspelt member", tree_alone, R"({"children":[{"daat":1}]})", true},
      {"a $dynamicRef to a plain $anchor stays static", plain_anchor, R"({"p":"s"})", true},
      {"a $dynamicRef to a plain $anchor does not look outwards", plain_anchor, R"({"p":1})", false},
      {"the outermost dynamic anchor wins", dynamic_anchor, R"({"p":1})", true},
      {"the inner dynamic anchor is passed over", dynamic_anchor, R"({"p":"s"})", false},
      {"$recursiveRef: the strict tree refuses deep down", recursive, R"({"children":[{"daat":1}]})", false},
      {"$recursiveRef: a well-formed tree", recursive, R"({"children":[{"data":1}]})", true},
  };
  return cases;
}

// Dynamic references resolve through the resources evaluation passed on its way in: the
// outermost one that declares the anchor wins.
class JsonSchemaDynamicScope : public ::testing::TestWithParam<DynamicScopeCase> {};

TEST_P(JsonSchemaDynamicScope, DynamicReferencesFollowTheDynamicScope) {
  const DynamicScopeCase& c = GetParam();
  const auto errors = check(c.schema, c.instance);
  EXPECT_EQ(errors.empty(), c.valid) << (errors.empty() ? "" : errors.front());
}

INSTANTIATE_TEST_SUITE_P(Rows, JsonSchemaDynamicScope, ::testing::ValuesIn(dynamic_scope_cases()),
                         morva::test::row_names(dynamic_scope_cases(), &DynamicScopeCase::name));

// Both schemas must compile, since check() reports a compile error as a failure; the limits have
// to act during validation. The first one never reaches a keyword that could decide anything, so
// only a limit can end it.
TEST(JsonSchema, HostileSchemasEndInAViolation) {
  // A reference to itself, and a chain whose branches double at every level.
  EXPECT_FALSE(check(R"({"$defs":{"a":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})", "1").empty());
  std::string chain = R"({"$defs":{)";
  // Builds d0 to d39, each trying the next level twice. For i = 0 it adds "d0" with an anyOf of
  // two references to #/$defs/d1. Every entry ends in a comma because d40 is still to follow.
  for (int i = 0; i < 40; ++i) {
    chain += "\"d" + std::to_string(i) + R"(":{"anyOf":[{"$ref":"#/$defs/d)" + std::to_string(i + 1) +
             R"("},{"$ref":"#/$defs/d)" + std::to_string(i + 1) + R"("}]},)";
  }
  // Since d40 is false, no anyOf branch ever matches and none can be skipped after a success.
  // Followed to the end, that would be 2^40 visits to d40, about a trillion.
  chain += R"("d40":false},"$ref":"#/$defs/d0"})";
  const auto errors = check(chain, "1");
  // A violation is the right answer with or without a limit, as d40 accepts nothing. What this
  // shows is that the call returns at all, because an evaluator that walked every branch would
  // hang here.
  ASSERT_FALSE(errors.empty());
}

}  // namespace
}  // namespace morva::json
