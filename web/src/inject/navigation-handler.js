/*
 * Wexlor Desktop Navigation Handler
 *
 * Runs at the start of every page of the workspace window. Links that leave the workspace,
 * new-tab links and middle clicks open in the system browser; a link to another workspace
 * subdomain loads in place (the window's navigation filter admits only workspace pages, so
 * without this a click there would just do nothing). The application writes the workspace
 * domains into the list below before handing the script to the web view.
 */
(function () {
  "use strict";

  var WEXLOR_DOMAINS = __WEXLOR_DOMAINS__;

  function isWexlorHost(host) {
    if (!host) return false;
    var lower = String(host).toLowerCase();
    for (var i = 0; i < WEXLOR_DOMAINS.length; i++) {
      var domain = WEXLOR_DOMAINS[i];
      if (lower === domain || lower.slice(-(domain.length + 1)) === "." + domain) return true;
    }
    return false;
  }

  function isValidProtocol(url) {
    return url.protocol === "http:" || url.protocol === "https:";
  }

  function openInSystemBrowser(href) {
    var w = window.__WEXLOR__;
    if (!w || !w.shell || typeof w.shell.open !== "function") return;
    var pending = w.shell.open({ path: href });
    if (pending && typeof pending.catch === "function") pending.catch(function () {});
  }

  function handleLinkClick(e) {
    if (e.button !== 0 && e.button !== 1) return;
    var target = e.target;
    if (!target || typeof target.closest !== "function") return;
    var link = target.closest("a[href]");
    if (!link) return;
    var href = link.getAttribute("href");
    if (!href || href.charAt(0) === "#" || /^\s*javascript:/i.test(href)) return;
    try {
      // Resolved against the page's origin: the same address as the browser's own resolution for
      // absolute addresses and paths from the root.
      var url;
      try {
        url = new URL(href, window.location.origin);
      } catch {
        return;
      }
      if (!isValidProtocol(url)) return;
      var workspaceHost = isWexlorHost(url.hostname);
      var newTab = link.getAttribute("target") === "_blank";
      var middleClick = e.button === 1;
      var crossOrigin = url.origin !== window.location.origin;
      if (middleClick || newTab || !workspaceHost) {
        e.preventDefault();
        e.stopPropagation();
        e.stopImmediatePropagation();
        openInSystemBrowser(url.href);
        return;
      }
      if (crossOrigin) {
        e.preventDefault();
        e.stopPropagation();
        e.stopImmediatePropagation();
        window.location.href = url.href;
      }
    } catch {
      // Whatever went wrong, the click keeps the browser's own behaviour.
    }
  }

  document.addEventListener("click", handleLinkClick, true);
  document.addEventListener("auxclick", handleLinkClick, true);
})();
