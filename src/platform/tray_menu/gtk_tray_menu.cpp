#include "platform/tray_menu/gtk_tray_menu.h"

#include <gtk/gtk.h>

#include <cmath>

#include "platform/tray_menu/menu_model.h"
#include "platform/tray_menu/menu_paint.h"

namespace melvo::platform::tray_menu {

namespace {

constexpr guint kGrabRetryMs = 20;
constexpr int kGrabTries = 10;  // about 200 ms
constexpr guint kButtonPollMs = 80;

}  // namespace

struct GtkTrayMenu::Popup {
  GtkTrayMenu& owner;
  MenuModel model;
  int scale_factor = 1;  // GDK's logical pixels per device pixel
  std::function<void(std::string)> chosen;
  GtkWidget* window = nullptr;
  bool rounded = false;
  bool grabbed = false;
  int grab_tries = 0;
  guint grab_timer = 0;
  guint poll_timer = 0;
  bool closing = false;

  Popup(GtkTrayMenu& o, const TrayMenuRequest& request, float scale, int sf)
      : owner(o), model(request, scale), scale_factor(sf) {}

  ~Popup() {
    if (grab_timer) g_source_remove(grab_timer);
    if (poll_timer) g_source_remove(poll_timer);
    if (grabbed) gdk_seat_ungrab(seat());
    if (window) gtk_widget_destroy(window);
  }

  GdkSeat* seat() const { return gdk_display_get_default_seat(gtk_widget_get_display(window)); }

  // Device pixels of the menu from window coordinates (logical).
  int to_model(double v) const { return static_cast<int>(std::floor(v * scale_factor)); }

  bool inside(double x, double y) const {
    return x >= 0 && y >= 0 && to_model(x) < model.width() && to_model(y) < model.height();
  }

  void try_grab() {
    GdkWindow* w = gtk_widget_get_window(window);
    if (!w) return;
    GdkGrabStatus status =
        gdk_seat_grab(seat(), w, GDK_SEAT_CAPABILITY_ALL, TRUE, nullptr, nullptr, nullptr, nullptr);
    if (status == GDK_GRAB_SUCCESS) {
      grabbed = true;
      return;
    }
    if (++grab_tries < kGrabTries) {
      grab_timer = g_timeout_add(kGrabRetryMs, on_grab_retry, this);
      return;
    }
    // No grab to be had: watch the pointer's buttons instead.
    poll_timer = g_timeout_add(kButtonPollMs, on_poll, this);
  }

  static gboolean on_grab_retry(gpointer data) {
    auto* self = static_cast<Popup*>(data);
    self->grab_timer = 0;
    self->try_grab();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_poll(gpointer data) {
    auto* self = static_cast<Popup*>(data);
    GdkWindow* w = gtk_widget_get_window(self->window);
    GdkDevice* pointer = gdk_seat_get_pointer(self->seat());
    if (!w || !pointer) return G_SOURCE_CONTINUE;
    double x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position_double(w, pointer, &x, &y, &mask);
    if ((mask & (GDK_BUTTON1_MASK | GDK_BUTTON3_MASK)) && !self->inside(x, y)) {
      self->poll_timer = 0;
      self->close(std::nullopt);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  void close(std::optional<std::string> id) {
    if (closing) return;  // an event that came after the close: the menu is going
    owner.close(std::move(id));
  }

  static void on_map(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Popup*>(data)->try_grab();
  }

  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<Popup*>(data);
    cairo_save(cr);
    cairo_scale(cr, 1.0 / self->scale_factor, 1.0 / self->scale_factor);
    paint_menu(cr, self->model, self->rounded);
    cairo_restore(cr);
    return TRUE;
  }

  static gboolean on_motion(GtkWidget* w, GdkEventMotion* e, gpointer data) {
    auto* self = static_cast<Popup*>(data);
    int y = self->inside(e->x, e->y) ? self->to_model(e->y) : -1;
    if (self->model.hover_at(y)) gtk_widget_queue_draw(w);
    return TRUE;
  }

  static gboolean on_leave(GtkWidget* w, GdkEventCrossing*, gpointer data) {
    if (static_cast<Popup*>(data)->model.leave()) gtk_widget_queue_draw(w);
    return FALSE;
  }

  static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<Popup*>(data);
    // With the grab, presses anywhere come here: one outside closes the menu.
    if (!self->inside(e->x, e->y)) self->close(std::nullopt);
    return TRUE;
  }

  static gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<Popup*>(data);
    if (e->button != 1 || !self->inside(e->x, e->y)) return TRUE;
    if (auto id = self->model.click(self->to_model(e->y))) self->close(std::move(id));
    return TRUE;
  }

  static gboolean on_key(GtkWidget* w, GdkEventKey* e, gpointer data) {
    auto* self = static_cast<Popup*>(data);
    switch (e->keyval) {
      case GDK_KEY_Escape:
        self->close(std::nullopt);
        break;
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
        if (auto id = self->model.select_hovered_item()) self->close(std::move(id));
        break;
      case GDK_KEY_Down:
      case GDK_KEY_KP_Down:
        self->model.key_down();
        gtk_widget_queue_draw(w);
        break;
      case GDK_KEY_Up:
      case GDK_KEY_KP_Up:
        self->model.key_up();
        gtk_widget_queue_draw(w);
        break;
      default:
        break;
    }
    return TRUE;
  }

  // Another program took the pointer or the keyboard: the menu is no longer in front.
  static gboolean on_grab_broken(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Popup*>(data);
    self->grabbed = false;
    self->close(std::nullopt);
    return TRUE;
  }
};

GtkTrayMenu::GtkTrayMenu() = default;
GtkTrayMenu::~GtkTrayMenu() = default;

void GtkTrayMenu::open(const TrayMenuRequest& request, Anchor anchor,
                       std::function<void(std::string id)> chosen) {
  if (popup_) return;  // one at a time: a second request is dropped
  GdkDisplay* display = gdk_display_get_default();
  GdkScreen* screen = gdk_screen_get_default();
  if (!display || !screen) return;

  // The anchor in logical pixels; (0, 0) means the pointer's position.
  int ax = anchor.x, ay = anchor.y;
  if (ax == 0 && ay == 0) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display)))
      gdk_device_get_position(pointer, nullptr, &ax, &ay);
  }
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, ax, ay);
  int sf = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
  double dpi = gdk_screen_get_resolution(screen);
  if (dpi <= 0) dpi = 96;  // not set: X's default
  auto popup = std::make_unique<Popup>(*this, request, menu_scale(dpi * sf), sf);

  // Placement in device pixels, against the work area of the monitor under the anchor.
  std::optional<Rect> work;
  if (monitor) {
    GdkRectangle r;
    gdk_monitor_get_workarea(monitor, &r);
    work = Rect{r.x * sf, r.y * sf, r.width * sf, r.height * sf};
  }
  Point at = place_menu({ax * sf, ay * sf}, popup->model.width(), popup->model.height(), work);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  if (!window) return;  // nothing shown; the flag stays clear
  popup->window = window;
  gtk_window_set_title(GTK_WINDOW(window), kMenuWindowTitle);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_POPUP_MENU);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_widget_set_app_paintable(window, TRUE);
  // Rounded corners need the window's alpha, which only a compositor shows.
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  if (rgba && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(window, rgba);
    popup->rounded = true;
  }
  gtk_widget_set_size_request(window, popup->model.width() / sf, popup->model.height() / sf);
  gtk_window_move(GTK_WINDOW(window), at.x / sf, at.y / sf);
  gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                    GDK_BUTTON_RELEASE_MASK | GDK_LEAVE_NOTIFY_MASK |
                                    GDK_KEY_PRESS_MASK);
  Popup* p = popup.get();
  g_signal_connect(window, "draw", G_CALLBACK(Popup::on_draw), p);
  g_signal_connect(window, "map-event", G_CALLBACK(Popup::on_map), p);
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(Popup::on_motion), p);
  g_signal_connect(window, "leave-notify-event", G_CALLBACK(Popup::on_leave), p);
  g_signal_connect(window, "button-press-event", G_CALLBACK(Popup::on_press), p);
  g_signal_connect(window, "button-release-event", G_CALLBACK(Popup::on_release), p);
  g_signal_connect(window, "key-press-event", G_CALLBACK(Popup::on_key), p);
  g_signal_connect(window, "grab-broken-event", G_CALLBACK(Popup::on_grab_broken), p);
  popup->chosen = std::move(chosen);
  popup_ = std::move(popup);
  gtk_widget_show(window);
}

void GtkTrayMenu::close(std::optional<std::string> chosen) {
  if (!popup_ || popup_->closing) return;
  popup_->closing = true;
  auto done = std::move(popup_->chosen);
  // Gone from the screen and the grab given back at once; the window itself goes below.
  gtk_widget_hide(popup_->window);
  if (popup_->grabbed) {
    gdk_seat_ungrab(popup_->seat());
    popup_->grabbed = false;
  }
  // The window goes after this event's handler has returned: the handler still runs on it.
  g_idle_add(
      [](gpointer data) {
        delete static_cast<Popup*>(data);
        return G_SOURCE_REMOVE;
      },
      popup_.release());
  if (chosen && done) {
    // The choice reaches the host once the window is gone.
    struct Choice {
      std::function<void(std::string)> done;
      std::string id;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE + 10,
        [](gpointer data) {
          auto* c = static_cast<Choice*>(data);
          c->done(c->id);
          return G_SOURCE_REMOVE;
        },
        new Choice{std::move(done), std::move(*chosen)},
        [](gpointer data) { delete static_cast<Choice*>(data); });
  } else if (dismissed_) {
    // At once: nothing runs after it, and the next menu may be asked for right away.
    dismissed_();
  }
}

}  // namespace melvo::platform::tray_menu
