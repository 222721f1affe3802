/*
 * Connects the login, profile and VIP commands to the service room. Handlers that take arguments
 * read them all before calling out, so a bad call stops before any request is made. The QR check,
 * both logins and logout receive the database as well as the client, while the profile is read
 * through the database alone. Most handlers return the service call's result as it stands, and the
 * list at the end is what the command table merges by name.
 */
#include "app/commands/commands.h"
#include "kugou/client.h"
#include "kugou/endpoints/login.h"
#include "kugou/endpoints/vip.h"
#include "util/json_args.h"

namespace melvo::app::commands {

namespace {

CommandResult get_auth_profile(CommandContext& ctx, const json&) {
  const kugou::AuthProfile profile = kugou::get_auth_profile(*ctx.state.db);
  // Keys come out in the order they are assigned below, so reordering these lines changes the JSON
  // text.
  ordered_json out;
  out["is_logged_in"] = profile.is_logged_in;
  out["userid"] = profile.userid;
  out["nickname"] = profile.nickname;
  out["pic"] = profile.pic;
  return out;
}

CommandResult get_qr_key(CommandContext& ctx, const json&) {
  return kugou::get_qr_key(*ctx.state.client);
}

CommandResult check_qr_status(CommandContext& ctx, const json& args) {
  auto qrcode = util::required_arg(args, "check_qr_status", "qrcode", util::read_string);
  if (!qrcode) return std::unexpected(qrcode.error());
  // Unlike get_qr_key, the status check is also given the database.
  return kugou::check_qr_status(*ctx.state.client, *ctx.state.db, *qrcode);
}

CommandResult send_sms_code(CommandContext& ctx, const json& args) {
  auto mobile = util::required_arg(args, "send_sms_code", "mobile", util::read_string);
  if (!mobile) return std::unexpected(mobile.error());
  return kugou::send_sms_code(*ctx.state.client, *mobile);
}

CommandResult login_cellphone(CommandContext& ctx, const json& args) {
  constexpr std::string_view cmd = "login_cellphone";
  auto mobile = util::required_arg(args, cmd, "mobile", util::read_string);
  // The first bad argument ends the call: with both mobile and code missing, the error is about
  // mobile.
  if (!mobile) return std::unexpected(mobile.error());
  auto code = util::required_arg(args, cmd, "code", util::read_string);
  if (!code) return std::unexpected(code.error());
  return kugou::login_cellphone(*ctx.state.client, *ctx.state.db, *mobile, *code);
}

CommandResult login_password(CommandContext& ctx, const json& args) {
  constexpr std::string_view cmd = "login_password";
  auto username = util::required_arg(args, cmd, "username", util::read_string);
  if (!username) return std::unexpected(username.error());
  auto password = util::required_arg(args, cmd, "password", util::read_string);
  if (!password) return std::unexpected(password.error());
  return kugou::login_password(*ctx.state.client, *ctx.state.db, *username, *password);
}

CommandResult logout(CommandContext& ctx, const json&) {
  // No result is taken from this call, so the command reports no failure of its own and answers
  // null.
  kugou::logout(*ctx.state.client, *ctx.state.db);
  return json(nullptr);
}

CommandResult claim_vip(CommandContext& ctx, const json&) {
  return kugou::claim_vip_rewards(*ctx.state.client);
}

CommandResult get_vip_detail(CommandContext& ctx, const json&) {
  return kugou::get_vip_detail(*ctx.state.client);
}

}  // namespace

// These names must equal the table's rows exactly, otherwise the handler is never installed.
std::vector<NamedCommand> account_commands() {
  return {
      {"get_auth_profile", get_auth_profile},
      {"get_qr_key", get_qr_key},
      {"check_qr_status", check_qr_status},
      {"send_sms_code", send_sms_code},
      {"login_cellphone", login_cellphone},
      {"login_password", login_password},
      {"logout", logout},
      {"claim_vip", claim_vip},
      {"get_vip_detail", get_vip_detail},
  };
}

}  // namespace melvo::app::commands
