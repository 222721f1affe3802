#include "app/compiled_context.h"

#include "app/app_state.h"
#include "ui_assets/assets.h"

namespace melvo::app {

CompiledContext build_compiled_context() {
  CompiledContext ctx;
  // No 'unsafe-inline' scripts and no sources beyond our own origin: the page has no inline
  // script, and the bridge arrives as a user script, not through the page. The page has no
  // frames, forms or <base> of its own, so none may appear.
  ctx.content_security_policy =
      "default-src 'self'; connect-src 'self'; "
      "img-src 'self' https: http: data: blob:; media-src 'self' https: http: data: blob:; "
      "style-src 'self' 'unsafe-inline'; script-src 'self'; "
      "base-uri 'none'; form-action 'none'; frame-src 'none'";
  if (!ui_assets::find_asset("/index.html")) fatal_stop("构建编译期配置失败", "index.html is not embedded");
  return ctx;
}

}  // namespace melvo::app
