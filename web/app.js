// Runs in the head of every full page, before the body is drawn: applies the
// reader's saved look (theme and text settings, kept in local storage under
// "reader_settings") so that no page shows first in the wrong colours, and
// sets up what every swap of the main content needs.
(function () {
  'use strict';
  const KEY = 'reader_settings';
  const THEMES = ['dark', 'black', 'sepia', 'light'];
  const SIZES = [0.875, 0.9375, 1, 1.0625, 1.1875, 1.3125, 1.5, 1.75];
  const LEADINGS = [1.45, 1.6, 1.8, 2.05];
  // Column widths in ems of the text: about 55, 68 and 85 characters a line.
  const WIDTHS = { narrow: 27, medium: 33, wide: 42 };
  const FONTS = {
    sans: 'ui-sans-serif,system-ui,sans-serif,"Apple Color Emoji","Segoe UI Emoji"',
    serif: 'Charter,"Bitstream Charter","Sitka Text",Cambria,Georgia,"DejaVu Serif",serif',
  };
  const DEFAULTS = { size: 3, leading: 2, width: 'medium', font: 'sans' };

  function read() {
    let v = null;
    try {
      v = JSON.parse(localStorage.getItem(KEY) || 'null');
    } catch (e) {
      v = null;
    }
    const s = v && typeof v === 'object' && !Array.isArray(v) ? v : {};
    const out = { ...DEFAULTS };
    if (THEMES.includes(s.theme)) out.theme = s.theme;
    if (Number.isInteger(s.size) && s.size >= 0 && s.size < SIZES.length) out.size = s.size;
    if (Number.isInteger(s.leading) && s.leading >= 0 && s.leading < LEADINGS.length) {
      out.leading = s.leading;
    }
    if (Object.hasOwn(WIDTHS, s.width)) out.width = s.width;
    if (Object.hasOwn(FONTS, s.font)) out.font = s.font;
    return out;
  }

  const prefersLight = window.matchMedia ? window.matchMedia('(prefers-color-scheme: light)') : null;

  // The theme in force: the chosen one, else the system's light or dark.
  function themeOf(s) {
    if (s.theme) return s.theme;
    return prefersLight && prefersLight.matches ? 'light' : 'dark';
  }

  function apply(s) {
    const root = document.documentElement;
    root.dataset.theme = themeOf(s);
    root.style.setProperty('--reader-size', SIZES[s.size] + 'rem');
    root.style.setProperty('--reader-leading', String(LEADINGS[s.leading]));
    root.style.setProperty('--reader-measure', String(WIDTHS[s.width]));
    root.style.setProperty('--reader-font', FONTS[s.font]);
  }

  // Saves the changed fields and applies the result; a theme of null goes
  // back to following the system.
  function write(change) {
    const s = { ...read(), ...change };
    if (!s.theme) delete s.theme;
    try {
      localStorage.setItem(KEY, JSON.stringify(s));
    } catch (e) {
      // Without storage the look lasts for this page only.
    }
    apply(s);
    return s;
  }

  window.readerSettings = {
    read, write, apply, themeOf,
    THEMES, SIZES, LEADINGS, WIDTHS: Object.keys(WIDTHS), FONTS: Object.keys(FONTS),
  };
  apply(read());
  if (prefersLight && prefersLight.addEventListener) {
    prefersLight.addEventListener('change', () => apply(read()));
  }

  // A page or chapter swapped into the main element starts at its top. This
  // runs after htmx has kept the old page, with its scroll, for going back;
  // a page's own script may then move it (to a saved place). History
  // restores do not pass here and keep their own scroll.
  document.addEventListener('htmx:afterSwap', (ev) => {
    const d = ev.detail || {};
    if (!d.target || d.target.id !== 'main-content') return;
    window.scrollTo(0, 0);
  });
  // htmx sets the title from the fragment's own <title>; one without keeps
  // the page's.
})();
