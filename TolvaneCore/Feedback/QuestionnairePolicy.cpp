/*
 * Judges raw questionnaire text against a form's rules and turns it into typed answers.
 * Validation, building the answers and carrying them over to a newer form all go through
 * checked(), so a rule changed there changes all three together. A separate mapping turns a
 * delivery error code into the outbox's next step. Nothing is stored between calls; results depend
 * on the arguments alone.
 */
#include "TolvaneCore/Feedback/QuestionnairePolicy.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Feedback/QuestionnaireDecimal.hpp"

namespace tolvane {
namespace {

// Drops every scalar of category Cc (U+0000-U+001F, U+007F-U+009F: tab and
// line breaks included), so a text answer pasted with a tab stays one line.
std::string removingControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Filtering has to work on scalars, not bytes: U+00C0 is C3 80 in UTF-8, and a byte filter for
    // 80-9F would cut it in half.
    for (char32_t scalar : Unicode::scalars(text)) {
        if (Unicode::generalCategory(scalar) != Unicode::GeneralCategory::Cc) {
            Unicode::appendUTF8(out, scalar);
        }
    }
    return out;
}

// The returned view points into the map's own string, so the map must outlive it and stay
// unchanged meanwhile.
std::string_view rawFor(const QuestionnaireRawAnswers& raw, const std::string& id) {
    auto it = raw.find(id);
    return it == raw.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

// There are three kinds of result: a failed check without a value, ok with a value, and ok without
// a value for a blank optional question. Callers that need an actual answer must therefore look at
// the value, not just at the check.
QuestionnairePolicy::Checked QuestionnairePolicy::checked(const QuestionnaireQuestion& q,
                                                          std::string_view raw) {
    using C = QuestionnaireCheck;
    const bool isText = std::holds_alternative<QuestionnaireQuestion::TextRules>(q.rules);
    const std::string cleaned = isText ? removingControlCharacters(raw) : std::string();
    const std::string t(Unicode::trimmingWhiteSpace(isText ? std::string_view(cleaned) : raw));
    // Blankness is settled before any type rule, so spaces typed into an optional rating count as
    // unanswered instead of notInteger.
    if (t.empty()) return {q.required ? C::missing : C::ok, std::nullopt};

    if (auto* rating = std::get_if<QuestionnaireQuestion::RatingRules>(&q.rules)) {
        // Only scales of 5 and 10 are accepted. With any other maximum, say 7, even an answer of 3
        // is outOfRange.
        if (rating->max != 5 && rating->max != 10) return {C::outOfRange, std::nullopt};
        auto n = QuestionnaireDecimal::readInt32(t);
        if (!n) return {C::notInteger, std::nullopt};
        if (*n < 1 || *n > rating->max) return {C::outOfRange, std::nullopt};
        return {C::ok, QuestionnaireAnswer::Rating{*n}};
    }
    // Length is counted in scalars after cleaning and trimming, so surrounding spaces do not use
    // up the limit. A negative maxLength is raised to 0 before the cast; -1 would otherwise become
    // a huge unsigned limit and let any length pass.
    if (auto* text = std::get_if<QuestionnaireQuestion::TextRules>(&q.rules)) {
        if (Unicode::scalarCount(t) >
            static_cast<std::size_t>(std::max<std::int64_t>(text->maxLength, 0))) {
            return {C::tooLong, std::nullopt};
        }
        return {C::ok, QuestionnaireAnswer::Text{t}};
    }
    if (auto* options = std::get_if<QuestionnaireQuestion::OptionsRules>(&q.rules)) {
        for (const auto& option : options->options) {
            // Ids are compared with the raw text, not the trimmed one, so " a" does not select
            // option "a".
            if (option.id == raw) return {C::ok, QuestionnaireAnswer::Option{std::string(raw)}};
        }
        return {C::unknownOption, std::nullopt};
    }
    const auto& number = std::get<QuestionnaireQuestion::NumberRules>(q.rules);
    std::string spelled = t;
    // Every comma becomes a point, so "2,5" is read as 2.5 and "1,234" is spelled 1.234, not as a
    // thousands group.
    std::replace(spelled.begin(), spelled.end(), ',', '.');  // a decimal comma is accepted
    auto d = QuestionnaireDecimal::make(spelled);
    if (!d) return {C::notNumber, std::nullopt};
    if (number.integer && d->scale > 0) return {C::notInteger, std::nullopt};
    // Both bounds are inclusive. A bound that does not parse as a decimal is skipped, leaving that
    // side open.
    if (number.min) {
        auto min = QuestionnaireDecimal::make(*number.min);
        if (min && QuestionnaireDecimal::compare(*d, *min) < 0)
            return {C::outOfRange, std::nullopt};
    }
    if (number.max) {
        auto max = QuestionnaireDecimal::make(*number.max);
        if (max && QuestionnaireDecimal::compare(*d, *max) > 0)
            return {C::outOfRange, std::nullopt};
    }
    return {C::ok, QuestionnaireAnswer::Number{d->canonicalText()}};
}

QuestionnaireCheck QuestionnairePolicy::check(const QuestionnaireQuestion& question,
                                              std::string_view raw) {
    return checked(question, raw).check;
}

// Goes in form order, so the id returned is that of the earliest failing question. Raw entries
// whose id is not in the form are not looked at.
std::optional<std::string> QuestionnairePolicy::firstInvalid(const Questionnaire& form,
                                                             const QuestionnaireRawAnswers& raw) {
    for (const auto& q : form.questions) {
        if (check(q, rawFor(raw, q.id)) != QuestionnaireCheck::ok) return q.id;
    }
    return std::nullopt;
}

bool QuestionnairePolicy::complete(const Questionnaire& form, const QuestionnaireRawAnswers& raw) {
    return !firstInvalid(form, raw).has_value();
}

// All or nothing: one failing question throws and the answers gathered so far are discarded.
std::vector<QuestionnaireAnswer> QuestionnairePolicy::answers(const Questionnaire& form,
                                                              const QuestionnaireRawAnswers& raw) {
    std::vector<QuestionnaireAnswer> result;
    for (const auto& q : form.questions) {
        auto c = checked(q, rawFor(raw, q.id));
        if (c.check != QuestionnaireCheck::ok) throw APIError("invalid_request");
        if (c.value) result.push_back({q.id, std::move(*c.value)});
    }
    return result;
}

// An answer is kept when its question id exists in both forms with the same type and its text
// passes the new form's rules. The rest are left out, so those questions start blank.
QuestionnaireRawAnswers QuestionnairePolicy::reconcile(const Questionnaire& newForm,
                                                       const Questionnaire& oldForm,
                                                       const QuestionnaireRawAnswers& raw) {
    std::map<std::string, QuestionnaireType> oldKinds;
    for (const auto& q : oldForm.questions) oldKinds.emplace(q.id, q.type());
    QuestionnaireRawAnswers kept;
    for (const auto& q : newForm.questions) {
        auto kind = oldKinds.find(q.id);
        auto entry = raw.find(q.id);
        if (kind == oldKinds.end() || kind->second != q.type() || entry == raw.end()) continue;
        std::string v = entry->second;
        // Text that is too long for the new form is shortened instead of lost. Trimming comes
        // before cutting: with a limit of 5, "  hello world" becomes "hello", whereas cutting
        // first would leave only "hel" after the spaces.
        if (auto* text = std::get_if<QuestionnaireQuestion::TextRules>(&q.rules)) {
            const std::string cleaned = removingControlCharacters(v);
            const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(text->maxLength, 0));
            v = Unicode::scalarPrefix(Unicode::trimmingWhiteSpace(cleaned), limit);
        }
        // Testing the value instead of the check also leaves out blank answers to optional
        // questions, which are ok but have no value.
        if (checked(q, v).value) kept.emplace(q.id, std::move(v));
    }
    return kept;
}

// An unlisted code falls through to keepAndRetry, so an unfamiliar error does not cost the
// participant their answers.
QuestionnaireFailure QuestionnairePolicy::afterFailure(std::string_view code) {
    if (code == "session_expired" || code == "participation_closed" || code == "not_found") {
        return QuestionnaireFailure::drop;
    }
    if (code == "questionnaire_outdated") return QuestionnaireFailure::refetch;
    if (code == "invalid_request") return QuestionnaireFailure::invalid;
    if (code == "upgrade_required") return QuestionnaireFailure::upgrade;
    return QuestionnaireFailure::keepAndRetry;
}

}  // namespace tolvane
