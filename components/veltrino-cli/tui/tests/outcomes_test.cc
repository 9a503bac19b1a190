// What each confirmed pop-up sends and what every kind of reply leaves behind: the
// request, the toast and its level, with the request queue served by the test.
#include <gtest/gtest.h>

#include <fstream>
#include <cstdlib>
#include <optional>

#include "keys.h"
#include "served_queue.h"
#include "support/temp_dir.h"

namespace orb::tui {
namespace {

namespace response = proto::ipc_response;
using term::char_key;
using term::key;
using term::KeyCode;
using testing_support::ServedQueue;

const proto::Uuid kDevice = *proto::uuid_parse("6f1b2c3d-0000-4000-8000-000000000001");
// Differs from kDevice in its last digits, so a request that carries the wrong id fails the prefix
// check.
const proto::Uuid kUser = *proto::uuid_parse("6f1b2c3d-0000-4000-8000-0000000000aa");

Reply ok() { return proto::IpcResponse{response::Ok{}}; }
Reply error_reply() { return proto::IpcResponse{response::Error{"boom", std::nullopt, std::nullopt}}; }
// Stands for a connection that failed before any reply came, unlike error_reply, which is an
// answer from the service that carries an error.
Reply closed() { return tl::unexpected(ClientError::message("connection closed")); }
// A share reply travels inside a module response, so it is wrapped here the way the UI expects to
// unwrap it.
Reply started() {
  return proto::share_response_to_module_response(proto::share_response::TransferStarted{kDevice});
}

// The number of requests must match sent exactly, while each entry need only match the start of
// its line. An empty toast means that none may appear, and level is then ignored.
struct OutcomeCase {
  const char* name;
  // A function rather than a finished Modal, because the path of the existing file is known only
  // once the test has made its folder.
  std::function<Modal(const std::string& existing_file)> modal;
  std::vector<term::KeyEvent> keys;
  std::function<Reply(const proto::IpcRequest&)> answer;
  std::vector<std::string> sent;  // prefixes of the request lines, in order
  std::optional<std::string> toast;
  ToastLevel level = ToastLevel::Info;
};

class Outcomes : public testing::TestWithParam<OutcomeCase> {};

TEST_P(Outcomes, RequestToastAndLevel) {
  // Declared first so that it is destroyed last: TMPDIR is restored and the queue's thread joined
  // before the folder goes.
  test::TempDir folder("tui-out");
  const std::string existing = (folder.path() / "file.txt").string();
  std::ofstream(existing) << "x";
  // Text sends write their temporary file under TMPDIR; keep it inside the test's folder.
  const char* old_tmp = std::getenv("TMPDIR");
  // Holds a copy, since the setenv below may invalidate the pointer from getenv.
  const std::optional<std::string> saved_tmp = old_tmp ? std::optional<std::string>(old_tmp) : std::nullopt;
  ::setenv("TMPDIR", folder.path().c_str(), 1);
  // A destructor does the restoring because a failed ASSERT returns from the test early, and a
  // changed TMPDIR would leak into later tests in the same process. It refers to saved_tmp, which
  // is declared earlier and so outlives it.
  struct RestoreTmp {
    const std::optional<std::string>& saved;
    ~RestoreTmp() { saved ? (void)::setenv("TMPDIR", saved->c_str(), 1) : (void)::unsetenv("TMPDIR"); }
  } restore_tmp{saved_tmp};
  // Must outlive the app, which holds a handle to it; being declared first, it is destroyed after
  // the app.
  ServedQueue queue(GetParam().answer);
  auto clock = std::make_shared<client::ManualTuiClock>();
  TuiApp app = tui_app_new(queue.handle(), clock);
  app.modals.push_back(GetParam().modal(existing));
  // Nothing waits between the last key and the checks below, so a request has to be sent, answered
  // and turned into a toast before the key handler returns.
  for (const auto& k : GetParam().keys) tui_handle_modal_key(app, k);
  const auto sent = queue.sent_json();
  // Stops the test on a mismatch, because the loop below uses the same index for both lists.
  ASSERT_EQ(sent.size(), GetParam().sent.size()) << GetParam().name << ": " << (sent.empty() ? "" : sent[0]);
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(sent[i].rfind(GetParam().sent[i], 0), 0u) << GetParam().name << ": " << sent[i];
  // The streamed toast text is evaluated only when the expectation fails, which is just when a
  // toast exists to read.
  if (!GetParam().toast) {
    EXPECT_FALSE(app.toast.has_value()) << GetParam().name << ": " << app.toast->text;
  } else {
    ASSERT_TRUE(app.toast.has_value()) << GetParam().name;
    EXPECT_EQ(app.toast->text, *GetParam().toast) << GetParam().name;
    EXPECT_EQ(app.toast->level, GetParam().level) << GetParam().name;
  }
}

// Sets kDevice as the target whatever the purpose, so purposes that need no device carry it too.
// The cursor goes to the end, as if the text had just been typed.
modal::Input input(InputPurpose purpose, std::string text) {
  modal::Input m;
  m.purpose = purpose;
  m.target = kDevice;
  m.input.text = std::move(text);
  tui_input_cursor_to_end(m.input);
  return m;
}
// Adapts a fixed text to the table's modal signature and ignores the file path. Both values are
// captured by copy because the returned function outlives this call.
std::function<Modal(const std::string&)> input_of(InputPurpose purpose, std::string text) {
  return [purpose, text](const std::string&) { return Modal{input(purpose, text)}; };
}
// Calls the factory again for each request, so a case that sends several gets a fresh reply each
// time.
std::function<Reply(const proto::IpcRequest&)> always(std::function<Reply()> reply) {
  return [reply](const proto::IpcRequest&) { return reply(); };
}
// The title and message are fillers that no case checks. kUser serves as the id for all kinds,
// including those whose request carries none, such as SignOut.
Modal confirm(ConfirmAction::Kind kind) { return modal::Confirm{"t", "m", ConfirmAction{kind, kUser}}; }

const term::KeyEvent kEnter = key(KeyCode::Enter);
const term::KeyEvent kEsc = key(KeyCode::Esc);

// File paths are trimmed: a blank one sends nothing, and a missing file gives an error toast
// without a request. Expected file requests stop at the opening quote of the path, since the rest
// differs from run to run. An empty save_dir, by contrast, is sent as a real value. For the
// pairing words, Enter comes before Esc and the single request says false, so Enter must not
// confirm them. A rejected offer shows "Rejected" even when the connection is closed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Outcomes,
    testing::Values(
        OutcomeCase{"send file started",
                    [](const std::string& f) { return Modal{input(InputPurpose::SendFile, "  " + f + "  ")}; },
                    {kEnter}, always(started), {R"({"cmd":"module","module":"share","payload":{"cmd":"send","device_id":"6f1b2c3d-0000-4000-8000-000000000001","file":")"},
                    "Transfer started", ToastLevel::Success},
        OutcomeCase{"send file missing", input_of(InputPurpose::SendFile, "/nowhere/at/all"), {kEnter}, always(ok), {},
                    "File not found: /nowhere/at/all", ToastLevel::Error},
        OutcomeCase{"send file blank", input_of(InputPurpose::SendFile, "   "), {kEnter}, always(ok), {}, std::nullopt},
        OutcomeCase{"send file error reply", [](const std::string& f) { return Modal{input(InputPurpose::SendFile, f)}; },
                    {kEnter}, always(error_reply), {R"({"cmd":"module")"}, "boom", ToastLevel::Error},
        OutcomeCase{"send file unexpected", [](const std::string& f) { return Modal{input(InputPurpose::SendFile, f)}; },
                    {kEnter}, always(ok), {R"({"cmd":"module")"}, "Unexpected response", ToastLevel::Error},
        OutcomeCase{"send file disconnected", [](const std::string& f) { return Modal{input(InputPurpose::SendFile, f)}; },
                    {kEnter}, always(closed), {R"({"cmd":"module")"}, "connection closed", ToastLevel::Error},
        OutcomeCase{"send text", input_of(InputPurpose::SendText, " hello "), {kEnter}, always(started),
                    {R"({"cmd":"module","module":"share","payload":{"cmd":"send","device_id":"6f1b2c3d-0000-4000-8000-000000000001","file":")"}, "Transfer started",
                    ToastLevel::Success},
        OutcomeCase{"join pin pairing", input_of(InputPurpose::JoinPin, "123456"), {kEnter},
                    always([] { return Reply{proto::IpcResponse{response::PinPairing{}}}; }),
                    {R"({"cmd":"pin_join","pin":"123456"})"}, std::nullopt},
        OutcomeCase{"join pin error", input_of(InputPurpose::JoinPin, "1"), {kEnter}, always(error_reply), {R"({"cmd":"pin_join")"},
                    "boom", ToastLevel::Error},
        OutcomeCase{"join pin other", input_of(InputPurpose::JoinPin, "1"), {kEnter}, always(ok), {R"({"cmd":"pin_join")"},
                    "Pairing failed", ToastLevel::Error},
        OutcomeCase{"contact nobody", input_of(InputPurpose::ContactEmail, "a@b"), {kEnter},
                    always([] { return Reply{proto::IpcResponse{response::ContactSearchResult{}}}; }),
                    {R"({"cmd":"contacts_search","email":"a@b"})"}, "No user found", ToastLevel::Info},
        OutcomeCase{"contact found and added", input_of(InputPurpose::ContactEmail, "a@b"), {kEnter},
                    [](const proto::IpcRequest& r) {
                      // Only the search gets a user back. The add and the list that follow both
                      // get a plain Ok, and the toast must still read "Added a@b" although that is
                      // no contact list.
                      if (std::holds_alternative<proto::ipc_request::ContactsSearch>(r))
                        return Reply{proto::IpcResponse{response::ContactSearchResult{kUser, "a@b"}}};
                      return ok();
                    },
                    {R"({"cmd":"contacts_search")", R"({"cmd":"contacts_add","user_id":"6f1b2c3d-0000-4000-8000-0000000000aa"})",
                     R"({"cmd":"contacts_list"})"},
                    "Added a@b", ToastLevel::Success},
        OutcomeCase{"contact search error", input_of(InputPurpose::ContactEmail, "a@b"), {kEnter}, always(error_reply),
                    {R"({"cmd":"contacts_search")"}, "boom", ToastLevel::Error},
        OutcomeCase{"contact search failed", input_of(InputPurpose::ContactEmail, "a@b"), {kEnter}, always(closed),
                    {R"({"cmd":"contacts_search")"}, "Search failed", ToastLevel::Error},
        OutcomeCase{"device name saved", input_of(InputPurpose::DeviceName, " Box "), {kEnter}, always(ok),
                    {R"({"cmd":"set_setting","key":"display_name","value":"Box"})"}, "Saved", ToastLevel::Success},
        OutcomeCase{"device name save failed", input_of(InputPurpose::DeviceName, "Box"), {kEnter}, always(closed),
                    {R"({"cmd":"set_setting")"}, "Failed to save", ToastLevel::Error},
        OutcomeCase{"empty save dir is saved", input_of(InputPurpose::SaveDir, "  "), {kEnter}, always(ok),
                    {R"({"cmd":"set_setting","key":"save_dir","value":""})"}, "Saved", ToastLevel::Success},
        OutcomeCase{"esc submits nothing", input_of(InputPurpose::DeviceName, "x"), {kEsc}, always(ok), {}, std::nullopt},
        OutcomeCase{"sign out", [](const std::string&) { return confirm(ConfirmAction::Kind::SignOut); }, {char_key('y')},
                    always(ok), {R"({"cmd":"auth_logout"})"}, "Signed out", ToastLevel::Success},
        OutcomeCase{"sign out silent on failure", [](const std::string&) { return confirm(ConfirmAction::Kind::SignOut); },
                    {kEnter}, always(closed), {R"({"cmd":"auth_logout"})"}, std::nullopt},
        OutcomeCase{"clear history", [](const std::string&) { return confirm(ConfirmAction::Kind::ClearHistory); }, {kEnter},
                    always(ok), {R"({"cmd":"module","module":"share","payload":{"cmd":"clear_transfer_history"}})"},
                    "History cleared", ToastLevel::Success},
        OutcomeCase{"cancel transfer", [](const std::string&) { return confirm(ConfirmAction::Kind::CancelTransfer); },
                    {kEnter}, always(ok), {R"({"cmd":"module","module":"share","payload":{"cmd":"cancel_transfer")"},
                    "Transfer cancelled", ToastLevel::Info},
        OutcomeCase{"remove contact error", [](const std::string&) { return confirm(ConfirmAction::Kind::RemoveContact); },
                    {kEnter}, always(error_reply), {R"({"cmd":"contacts_remove")"}, "boom", ToastLevel::Error},
        OutcomeCase{"declined confirm sends nothing", [](const std::string&) { return confirm(ConfirmAction::Kind::SignOut); },
                    {char_key('n')}, always(ok), {}, std::nullopt},
        OutcomeCase{"words refused with esc", [](const std::string&) { return Modal{modal::SasWords{{"a", "b", "c"}, kDevice}}; },
                    {key(KeyCode::Enter), kEsc}, always(ok),
                    {R"({"cmd":"pin_confirm_sas","device_id":"6f1b2c3d-0000-4000-8000-000000000001","matches":false})"},
                    "Pairing refused — the words did not match", ToastLevel::Error},
        OutcomeCase{"words confirmed", [](const std::string&) { return Modal{modal::SasWords{{"a"}, kDevice}}; },
                    {char_key('Y'), char_key('y')}, always(ok), {R"({"cmd":"pin_confirm_sas","device_id":"6f1b2c3d-0000-4000-8000-000000000001","matches":true})"},
                    std::nullopt},
        OutcomeCase{"offer accepted", [](const std::string&) { return Modal{modal::IncomingOffer{"f", "s", kDevice, 1}}; },
                    {kEnter, char_key('A'), char_key('a')}, always(ok), {R"({"cmd":"module","module":"share","payload":{"cmd":"accept")"},
                    "Accepted", ToastLevel::Info},
        OutcomeCase{"offer rejected while unreachable", [](const std::string&) { return Modal{modal::IncomingOffer{"f", "s", kDevice, 1}}; },
                    {kEsc}, always(closed), {R"({"cmd":"module","module":"share","payload":{"cmd":"reject")"},
                    "Rejected", ToastLevel::Info}),
    [](const testing::TestParamInfo<OutcomeCase>& info) {
      // Turns a readable name into one GoogleTest accepts, for example "send file started" into
      // "send_file_started".
      std::string name;
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// Validation runs in a fixed order: missing email or password first, then differing passwords, and
// only then the request. A failed check sets the form's error and keeps the form open, so the same
// form is corrected and submitted again three times over.
TEST(FormSubmission, ChecksInOrderAndStaysOpenUntilSignedIn) {
  // Anything but the registration gets an error, so requests of another kind cannot sign the user
  // in by accident.
  ServedQueue queue([](const proto::IpcRequest& r) {
    if (std::holds_alternative<proto::ipc_request::AuthRegister>(r))
      return Reply{proto::IpcResponse{response::AuthResult{kUser, "a@b"}}};
    return error_reply();
  });
  TuiApp app = tui_app_new(queue.handle(), std::make_shared<client::ManualTuiClock>());
  // With true the form has three fields, the email, the password and its repeat, and submitting
  // sends auth_register.
  tui_auth_form(app, true);
  // Used only until the first key is handled. Later lines fetch the form again, because a key may
  // change app.modals and leave this reference dangling.
  auto& form = std::get<modal::Form>(app.modals.front());
  ASSERT_EQ(form.fields.size(), 3u);
  EXPECT_TRUE(form.fields[1].input.masked);
  // Spaces alone count as a missing email, so the first error appears even though both passwords
  // are filled in and equal.
  form.fields[0].input.text = "   ";
  form.fields[1].input.text = "pw";
  form.fields[2].input.text = "pw";
  tui_handle_modal_key(app, kEnter);
  EXPECT_EQ(std::get<modal::Form>(app.modals.front()).error, "Email and password are required");
  std::get<modal::Form>(app.modals.front()).fields[0].input.text = " a@b ";
  // The trailing space is deliberate: passwords are compared untrimmed, so "pw" and "pw " differ,
  // while the spaces around the email are dropped before sending.
  std::get<modal::Form>(app.modals.front()).fields[2].input.text = "pw ";
  tui_handle_modal_key(app, kEnter);
  EXPECT_EQ(std::get<modal::Form>(app.modals.front()).error, "Passwords do not match");
  // Both refusals happened in the form itself; had either attempt reached the queue, its request
  // would be recorded here.
  EXPECT_TRUE(queue.sent_json().empty());
  std::get<modal::Form>(app.modals.front()).fields[2].input.text = "pw";
  tui_handle_modal_key(app, kEnter);
  EXPECT_TRUE(app.modals.empty());
  // The address in the toast matches the one in the service's AuthResult, and the form has closed
  // by then.
  EXPECT_EQ(app.toast->text, "Signed in as a@b");
  // Looks at the first request alone, so requests that may follow a sign-in do not affect the
  // test.
  EXPECT_EQ(queue.sent_json().front(), R"({"cmd":"auth_register","email":"a@b","password":"pw"})");
}

}  // namespace
}  // namespace orb::tui
