#include "TolvaneCore/Api/APIClient.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "tests/support/APIClientTestAccess.hpp"
#include "tests/support/APIErrorOf.hpp"
#include "tests/support/FakeHttpSession.hpp"

namespace tolvane {
namespace {

using test::errorOf;

using Access = APIClientTestAccess;

const std::string brokerToken(40, 'b');

std::optional<std::string> headerOf(const HttpRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::vector<std::string> headerNames(const HttpRequest& request) {
    std::vector<std::string> names;
    for (const auto& header : request.headers) names.push_back(header.first);
    return names;
}

class APIClientPipeline : public ::testing::Test {
protected:
    APIClient clientFor(ServerConfig config) { return APIClient(std::move(config), info_, fake_); }

    Access::Call call(std::string path = "enrollment") {
        Access::Call c;
        c.method = "GET";
        c.path = std::move(path);
        c.token = "tok";
        return c;
    }

    ClientInfo info_{"2.5.0", 14, "pt br", "macos"};
    std::shared_ptr<test::FakeHttpSession> fake_ = std::make_shared<test::FakeHttpSession>();
    APIClient client_ = clientFor(ServerConfig("https://api.example.com"));
};

TEST_F(APIClientPipeline, RefusalsComeInTheirOrderBeforeAnythingIsFormed) {
    std::stop_source cancelled;
    cancelled.request_stop();
    auto blankBearer = call();
    blankBearer.token = " \n\t ";
    bool produced = false;
    blankBearer.body = [&produced] {
        produced = true;
        return std::string("{}");
    };

    // The invalid configuration wins over a blank token and a cancelled task.
    EXPECT_EQ(errorOf([&] {
                  Access::send(clientFor(ServerConfig::invalid), blankBearer,
                               cancelled.get_token());
              }),
              APIError("invalid_config"));
    // A development configuration without its broker token wins over a blank token.
    EXPECT_EQ(
        errorOf([&] { Access::send(clientFor(ServerConfig::development(8090)), blankBearer); }),
        APIError("development_connection_required"));
    EXPECT_EQ(errorOf([&] { Access::send(client_, blankBearer, cancelled.get_token()); }),
              APIError("session_expired", 401));
    auto absentToken = call();
    absentToken.token = std::nullopt;
    EXPECT_EQ(errorOf([&] { Access::send(client_, absentToken); }),
              APIError("session_expired", 401));
    EXPECT_THROW(Access::send(client_, call(), cancelled.get_token()), CancellationError);

    EXPECT_FALSE(produced);
    EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(APIClientPipeline, FormsURLAndHeadersInOrder) {
    fake_->reply(200, R"({"success":true})");
    auto c = call("questionnaire-answers");
    c.token = "  tok  ";
    c.query = {{"a b&c", "-._~ é/"}};
    Access::send(client_, c);

    const auto sent = fake_->requests().at(0);
    EXPECT_EQ(sent.url,
              "https://api.example.com/api/app/v1/"
              "questionnaire-answers?lang=pt%20br&a%20b%26c=-._~%20%C3%A9%2F");
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(headerNames(sent),
              (std::vector<std::string>{"Accept", "X-App-Version", "Authorization"}));
    EXPECT_EQ(headerOf(sent, "Accept"), "application/json");
    EXPECT_EQ(headerOf(sent, "X-App-Version"), "2.5.0");
    EXPECT_EQ(headerOf(sent, "Authorization"), "Bearer tok");  // trimmed
    EXPECT_FALSE(sent.body.has_value());
    EXPECT_EQ(sent.maxBodyBytes, 262'144u);
    EXPECT_EQ(sent.idleTimeout, std::chrono::milliseconds(60'000));
}

TEST_F(APIClientPipeline, LanguageOfTheCallIsReducedAndComesFirst) {
    for (const auto& [language, lang] : std::vector<std::pair<std::string, std::string>>{
             {"pt-BR", "pt"}, {"es-419", "es"}, {"fr", "en"}}) {
        SCOPED_TRACE(language);
        fake_->reply(200, R"({"success":true})");
        auto c = call();
        c.language = language;
        c.query = {{"lang", "xx"}};
        Access::send(client_, c);
        EXPECT_EQ(fake_->requests().back().url,
                  "https://api.example.com/api/app/v1/enrollment?lang=" + lang + "&lang=xx");
    }
}

TEST_F(APIClientPipeline, DevelopmentCallsCarryTheBrokerTokenAndRedeemNoAuthorization) {
    fake_->reply(200, R"({"success":true})");
    auto client = clientFor(ServerConfig::development(8090, brokerToken));
    auto redeem = call("redeem");
    redeem.method = "POST";
    redeem.token = std::nullopt;
    redeem.bearer = false;
    redeem.body = [] { return std::string(R"({"code":"ABC"})"); };
    Access::send(client, redeem);

    const auto sent = fake_->requests().at(0);
    EXPECT_EQ(headerNames(sent),
              (std::vector<std::string>{"Accept", "X-App-Version", "X-Broker-Token", "Content-Type",
                                        "Content-Length"}));
    EXPECT_EQ(headerOf(sent, "X-Broker-Token"), brokerToken);
    EXPECT_EQ(headerOf(sent, "Content-Length"), "14");
    EXPECT_EQ(sent.body, R"({"code":"ABC"})");
}

TEST_F(APIClientPipeline, RefusesLineBreaksInHeaderValuesBeforeSending) {
    for (const std::string& token :
         std::vector<std::string>{"abc\r\nX-Injected: 1", "abc\ndef", "abc\rdef"}) {
        auto c = call();
        c.token = token;
        EXPECT_EQ(errorOf([&] { Access::send(client_, c); }), APIError("invalid_request")) << token;
    }
    auto version = APIClient(ServerConfig("https://api.example.com"),
                             ClientInfo{"1\r\nX: y", 14, "en", "macos"}, fake_);
    EXPECT_EQ(errorOf([&] { Access::send(version, call()); }), APIError("invalid_request"));
    EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(APIClientPipeline, RequestBodyLimitAndProducerErrors) {
    auto c = call();
    c.method = "POST";
    c.requestLimit = 10;
    c.body = [] { return std::string(10, 'x'); };
    fake_->reply(200, R"({"success":true})");
    EXPECT_NO_THROW(Access::send(client_, c));  // exactly the limit is sent

    c.body = [] { return std::string(11, 'x'); };
    EXPECT_EQ(errorOf([&] { Access::send(client_, c); }), APIError("invalid_request"));

    c.body = []() -> std::string { throw std::runtime_error("cannot encode"); };
    EXPECT_THROW(Access::send(client_, c), std::runtime_error);
    EXPECT_EQ(fake_->requests().size(), 1u);

    // An empty dictionary goes out as "{}".
    fake_->reply(200, R"({"success":true})");
    Access::api(client_, "POST", "consent", JSONValue::Object{}, "tok", true);
    EXPECT_EQ(fake_->requests().back().body, "{}");
    EXPECT_EQ(headerOf(fake_->requests().back(), "Content-Length"), "2");
}

TEST_F(APIClientPipeline, RepliesAreAcceptedOnlyFromTheAskedEndpointAndWithinTheLimit) {
    const std::string asked = "https://api.example.com/api/app/v1/enrollment";
    struct Row {
        std::string replyURL;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"HTTPS://API.EXAMPLE.COM/api/app/v1/enrollment?other=1", true},
        {"https://api.example.com:443/api/app/v1/enrollment", true},
        {"https://api.example.com/api/app/v1/Enrollment", false},
        {"https://api.example.com:8443/api/app/v1/enrollment", false},
        {"https://other.example.com/api/app/v1/enrollment", false},
        {"http://api.example.com/api/app/v1/enrollment", false},
    };
    for (const auto& row : rows) {
        fake_->reply(200, R"({"success":true})", {}, row.replyURL);
        if (row.accepted) {
            EXPECT_NO_THROW(Access::send(client_, call())) << row.replyURL;
        } else {
            EXPECT_EQ(errorOf([&] { Access::send(client_, call()); }),
                      APIError("invalid_response", 200))
                << row.replyURL;
        }
    }

    auto limited = call();
    const std::string exact = R"({"success":true,"a":1})";  // 22 bytes
    limited.responseLimit = static_cast<std::int64_t>(exact.size());
    fake_->reply(200, exact);
    EXPECT_EQ(Access::send(client_, limited), JSONValue::parse(exact));
    fake_->reply(200, exact + " ");
    EXPECT_EQ(errorOf([&] { Access::send(client_, limited); }), APIError("invalid_response", 200));
    // The limit holds for error replies too.
    fake_->reply(500, exact + " ");
    EXPECT_EQ(errorOf([&] { Access::send(client_, limited); }), APIError("invalid_response", 500));
}

TEST(APIClientStatics, SuccessJSON) {
    EXPECT_EQ(APIClient::successJSON(R"({"success":true,"x":[1]})", 200),
              JSONValue::parse(R"({"success":true,"x":[1]})"));
    for (const std::string& body : std::vector<std::string>{
             R"({"success":"true"})", R"({"success":false})", R"({"success":1})",
             R"({"success":null})", R"({"x":true})", R"([{"success":true}])", "",
             "{\"success\":tru", std::string(200 * 1024, '['),
             "{\"success\":true,\"s\":\"\xC3\x28\"}"}) {
        EXPECT_EQ(errorOf([&] { APIClient::successJSON(body, 201); }),
                  APIError("invalid_response", 201))
            << body.substr(0, 40);
    }
}

TEST(APIClientStatics, ErrorReplies) {
    const auto object = [](const std::string& text) {
        return std::optional<JSONValue>(JSONValue::parse(text));
    };
    struct Row {
        std::string body;
        int status;
        std::string code;
        std::optional<JSONValue> details;
    };
    const std::vector<Row> rows = {
        {R"({"code":"consent_outdated","x":1})", 409, "consent_outdated",
         object(R"({"code":"consent_outdated","x":1})")},
        {R"({"code":"bad-code"})", 409, "broker_http_409", object(R"({"code":"bad-code"})")},
        {R"({"code":")" + std::string(81, 'a') + "\"}", 409, "broker_http_409",
         object(R"({"code":")" + std::string(81, 'a') + "\"}")},
        {R"({"code":")" + std::string(80, 'a') + "\"}", 409, std::string(80, 'a'),
         object(R"({"code":")" + std::string(80, 'a') + "\"}")},
        {R"({"code":""})", 409, "broker_http_409", object(R"({"code":""})")},
        {R"({"code":7})", 409, "broker_http_409", object(R"({"code":7})")},
        {"<html>Bad gateway</html>", 502, "broker_http_502", std::nullopt},
        {R"(["code"])", 400, "broker_http_400", std::nullopt},
        {"", 302, "broker_http_302", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(APIClient::errorReply(row.body, row.status, std::nullopt),
                  APIError(row.code, row.status, std::nullopt, row.details))
            << row.body;
    }
    EXPECT_EQ(APIClient::errorReply("{}", 429, "120").retryAfterSeconds, 120);
}

TEST(APIClientStatics, RetryAfterSeconds) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> rows = {
        {"120", 120},
        {" 7 ", 7},
        {"\t7\xC2\xA0", 7},
        {"+7", 7},
        {"-3", -3},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"1234567890123456789012345", std::nullopt},
        {"12.5", std::nullopt},
        {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"7\n", std::nullopt},
        {"++7", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& [text, expected] : rows)
        EXPECT_EQ(APIClient::retryAfterSeconds(text), expected) << text;
}

TEST(APIClientStatics, ErrorCodesAndEndpoints) {
    EXPECT_TRUE(APIClient::isValidErrorCode("session_expired"));
    EXPECT_TRUE(APIClient::isValidErrorCode("A1_b2"));
    for (const std::string& code :
         std::vector<std::string>{"", "a-b", "a b", "caf\xC3\xA9", std::string(81, 'x')}) {
        EXPECT_FALSE(APIClient::isValidErrorCode(code)) << code;
    }
    EXPECT_TRUE(APIClient::sameEndpoint("http://h/p", "HTTP://H:80/p#frag"));
    EXPECT_FALSE(APIClient::sameEndpoint("http://h/p", "https://h:80/p"));
    EXPECT_FALSE(APIClient::sameEndpoint("http://h/p", "not a url"));
    EXPECT_TRUE(APIClient::sameEndpoint("custom://h/p", "custom://h/p"));
    EXPECT_FALSE(APIClient::sameEndpoint("custom://h/p", "custom://h:80/p"));
}

}  // namespace
}  // namespace tolvane
