/*
 * Notification Bridge for Wexlor Desktop
 *
 * Replaces the page's notification constructor so that the workspace's web notifications
 * become native desktop notifications through the application's show_notification command.
 * The framework's interface may appear after this script starts, so it is looked for every
 * 100 ms, 50 times at most.
 */
(function () {
  "use strict";

  var retryCount = 0;
  var maxRetries = 50;

  function initNotificationBridge() {
    var w = window.__WEXLOR__;
    if (!w || typeof w.invoke !== "function") {
      if (retryCount++ < maxRetries) {
        setTimeout(initNotificationBridge, 100);
      } else {
        console.warn(
          "[Wexlor Desktop] Notification bridge failed to initialize - the desktop framework's interface is not available",
        );
      }
      return;
    }
    var invoke = w.invoke;

    function DesktopNotification(title, options) {
      var opts = options || {};
      var shown = invoke("show_notification", { title: String(title), body: opts.body ? String(opts.body) : "" });
      if (shown && typeof shown.catch === "function") {
        shown.catch(function (error) {
          console.error("[Notification Bridge] Failed to show notification:", error);
        });
      }
      this.title = title;
      this.body = opts.body || "";
      this.icon = opts.icon || "";
      this.tag = opts.tag || "";
      this.data = opts.data === undefined ? null : opts.data;
      this.requireInteraction = opts.requireInteraction || false;
      this.silent = opts.silent || false;
      this.onclick = null;
      this.onclose = null;
      this.onerror = null;
      this.onshow = null;
      var self = this;
      setTimeout(function () {
        if (typeof self.onshow === "function") self.onshow({ target: self });
      }, 0);
    }

    DesktopNotification.prototype.close = function () {};

    DesktopNotification.requestPermission = function (callback) {
      if (callback && typeof callback === "function") callback("granted");
      return Promise.resolve("granted");
    };

    Object.defineProperty(DesktopNotification, "permission", {
      get: function () {
        return "granted";
      },
      configurable: true,
    });
    Object.defineProperty(DesktopNotification, "maxActions", {
      get: function () {
        return 2;
      },
      configurable: true,
    });

    window.Notification = DesktopNotification;
    console.log("%c[Wexlor Desktop] Notification bridge installed", "color: #10b981; font-weight: bold;");
  }

  initNotificationBridge();
})();
