// The pages' kit, used by the admin page and the reseller and representative
// panels: the element builder, the request function with the 401 rule, the
// dialog engine and toasts, the formatters and the form helpers. Every text
// that comes from the server goes into the page through text nodes only.
// The admin page and the panels share every function; what differs between
// them (class names of dialogs and fields, units, timer style) is a look
// chosen when the kit is created.
'use strict';

(function (global) {
  // h('div.card', {onclick: fn, dataset: {id: 1}}, 'text', child, [more]):
  // strings become text nodes, never markup. Attributes: on<event> (listener),
  // dataset, cls (extra classes), class, text (text content), width/height
  // (style), properties of the element, anything else as an attribute.
  function h(spec, attrs) {
    const parts = String(spec).split('.');
    const el = document.createElement(parts[0] || 'div');
    if (parts.length > 1) el.className = parts.slice(1).join(' ');
    let kids = Array.prototype.slice.call(arguments, 2);
    if (attrs && (typeof attrs !== 'object' || attrs instanceof Node || Array.isArray(attrs))) {
      kids.unshift(attrs);
      attrs = null;
    }
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        const v = attrs[k];
        if (v === undefined || v === null || v === false) return;
        if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
        else if (k === 'dataset') Object.assign(el.dataset, v);
        else if (k === 'cls') el.className += (el.className ? ' ' : '') + v;
        else if (k === 'text') el.textContent = v;
        else if (k === 'width') el.style.width = v;
        else if (k === 'height') el.style.height = v;
        else if (k in el && k !== 'list' && k !== 'type' && k !== 'form') el[k] = v;
        else el.setAttribute(k, v === true ? '' : v);
      });
    }
    append(el, kids);
    return el;
  }
  function append(el, kids) {
    if (!Array.isArray(kids)) kids = [kids];
    kids.forEach(function (k) {
      if (k === null || k === undefined || k === false) return;
      if (Array.isArray(k)) append(el, k);
      else el.appendChild(k instanceof Node ? k : document.createTextNode(String(k)));
    });
    return el;
  }
  // fill(element or id, kids): replaces the children.
  function fill(el, kids) {
    if (typeof el === 'string') el = document.getElementById(el);
    if (!el) return null;
    el.replaceChildren();
    append(el, Array.isArray(kids) ? kids : [kids]);
    return el;
  }
  function clear(el) { if (el) el.replaceChildren(); return el; }
  function $(sel, root) { return (root || document).querySelector(sel); }
  function $$(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }

  function num(v) { const n = Number(v); return isFinite(n) ? n : 0; }
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  const intFmt = new Intl.NumberFormat('pt-BR');
  const moneyFmt = new Intl.NumberFormat('pt-BR', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  function fmtInt(v) { return intFmt.format(Math.round(num(v))); }

  // ---------- money typed in a field ----------
  // parseMoney(text): an amount typed the Brazilian way, as integer cents;
  // NaN when it cannot be read. Read: an optional "R$", whole reais with
  // dots between groups of three ("1.500") or without them ("1500"), and
  // one or two decimals after a comma ("1.250,00", "45,5"). A single dot
  // followed by one or two digits ("21.90") is taken as the decimal point:
  // a thousands group always has three digits, so that reading is never
  // ambiguous. Signs, letters, three decimals and misplaced dots are not
  // read. Amounts stop at R$ 999.999.999,99, far above any price here.
  const MONEY_RE = /^(\d{1,3}(?:\.\d{3})+|\d+)(?:,(\d{1,2}))?$/;
  const MONEY_DOT_RE = /^(\d+)\.(\d{1,2})$/;
  function parseMoney(text) {
    const t = String(text === undefined || text === null ? '' : text).replace(/[\s\u00a0]+/g, ' ').trim()
      .replace(/^R\$\s*/i, '');
    const m = MONEY_RE.exec(t) || MONEY_DOT_RE.exec(t);
    if (!m) return NaN;
    const whole = m[1].replace(/\./g, '').replace(/^0+(?=\d)/, '');
    if (whole.length > 9) return NaN;
    return Number(whole) * 100 + Number(((m[2] || '') + '00').slice(0, 2));
  }
  // parsePercent(text): a percentage typed the same way ("2,5", "2,50%",
  // "12.5"), as hundredths of a percent (250 for 2,5%), through parseMoney;
  // NaN when it cannot be read (an amount in reais included).
  function parsePercent(text) {
    const t = String(text === undefined || text === null ? '' : text).trim().replace(/\s*%$/, '');
    return /R\$/i.test(t) ? NaN : parseMoney(t);
  }
  // "1.500,00": reais (a JSON number) as a field shows them.
  function moneyText(reais) { return moneyFmt.format(Number(reais) || 0); }
  // "R$ 1.500,00": cents as the pages show amounts.
  function centsText(cents) { return 'R$ ' + moneyFmt.format(cents / 100); }

  // request(method, path, body, {handler401, own401, jsonType}): JSON in, JSON
  // out, with the session cookie. A network failure raises "Falha de conexão
  // com o servidor."; 401 sends the page to /login and never settles, except
  // when the caller answers its own 401 (handler401/own401) and the answer
  // carries "erro"; any other failure raises the answer's "erro", "message" or
  // "error", else "Erro HTTP <status>", with the status (status) and the
  // decoded answer (data, null when none) on the error. jsonType: the answer
  // is decoded only when its Content-Type says JSON.
  // Several modules poll and a password change sends the page away too:
  // the first one to leave for /login navigates, the rest leave it alone
  // (a second assignment would abort the first navigation).
  function toLogin() {
    if (global.__toLogin) return;
    global.__toLogin = true;
    global.location.href = '/login';
  }

  async function request(method, path, body, ropt) {
    ropt = ropt || {};
    let res;
    try {
      res = await fetch(path, {
        method: method, credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch (e) {
      throw new Error('Falha de conexão com o servidor.');
    }
    let data = null;
    if (!ropt.jsonType || (res.headers.get('Content-Type') || '').indexOf('application/json') !== -1) {
      const raw = await res.text().catch(function () { return ''; });
      if (raw) { try { data = JSON.parse(raw); } catch (e) { data = null; } }
    }
    const own = (ropt.handler401 || ropt.own401) && data && typeof data.erro === 'string';
    if (res.status === 401 && !own) {
      // Several modules poll: the first 401 navigates, the others wait with it.
      toLogin();
      return new Promise(function () {});
    }
    if (res.status < 200 || res.status > 299) {
      let msg = data && typeof data === 'object' ? (data.erro || data.message || data.error) : '';
      if (typeof msg !== 'string' || !msg) msg = 'Erro HTTP ' + res.status;
      const err = new Error(msg);
      err.status = res.status;
      err.data = data;
      throw err;
    }
    return data;
  }

  const GRADIENTS = [
    'linear-gradient(135deg,#7c5cff,#3ec6ff)', 'linear-gradient(135deg,#ff7a59,#ffb347)',
    'linear-gradient(135deg,#1fbf8f,#4be3b0)', 'linear-gradient(135deg,#ff4f8b,#ff9a8b)',
    'linear-gradient(135deg,#3b82f6,#06b6d4)', 'linear-gradient(135deg,#a855f7,#ec4899)'];

  // A colour value the page accepts for an avatar: the whole text must parse.
  const NUM = '\\s*[-+]?(?:\\d+\\.?\\d*|\\.\\d+)(?:%|deg|turn|rad)?\\s*';
  const HEX = '#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})';
  const FUNC = '(?:rgba?|hsla?)\\((?:' + NUM + '(?:,' + NUM + '){2,3}|' + NUM + '(?:' + NUM + '){2}(?:/' + NUM + ')?)\\)';
  const COLOR = '(?:' + HEX + '|' + FUNC + ')';
  const STOP = '\\s*' + COLOR + '(?:\\s+[-+]?\\d+(?:\\.\\d+)?%)?\\s*';
  const DIR = '\\s*(?:[-+]?\\d+(?:\\.\\d+)?(?:deg|turn|rad)|to(?:\\s+(?:left|right|top|bottom)){1,2})\\s*';
  const COLOR_RE = new RegExp('^\\s*' + COLOR + '\\s*$', 'i');
  const GRAD_RE = new RegExp('^\\s*linear-gradient\\((?:' + DIR + ',)?' + STOP + '(?:,' + STOP + ')+\\)\\s*$', 'i');

  // ---------- looks ----------
  // The class names and small habits of each page family's dialogs, toasts,
  // fields and busy buttons. The engine below is one; only these differ.
  const LOOKS = {
    panel: {
      box: function (variant) { return h('div.modal.' + (variant || 'info'), { role: 'dialog' }); },
      head: function (title, d) {
        return h('div.modal-head', h('h3', title), h('button.modal-x', { type: 'button', onclick: d.close, 'aria-label': 'Fechar' }, '×'));
      },
      layer: function () { return document.body; },
      textBody: function (message, detail, isAlert) {
        return h('div.modal-body', h('p', message), !isAlert && detail ? h('p.modal-detail', detail) : null);
      },
      cancel: function (text, fn) { return h('button.btn.ghost', { type: 'button', onclick: fn }, text); },
      // kind: confirm, alert or form.
      ok: function (kind, text, variant, fn) {
        if (kind === 'confirm') return h('button.btn.' + (variant || 'info'), { type: 'button', cls: 'primary', onclick: fn }, text);
        return h('button.btn.primary', { type: kind === 'form' ? 'submit' : 'button', onclick: fn }, text);
      },
      formBody: function (nodes) {
        return h('form.modal-form', { onsubmit: function (e) { e.preventDefault(); } }, nodes);
      },
      // The panels' form handlers always receive (form, close, button).
      closesFirst: function () { return false; },
      texts: { confirm: 'Confirmar', alert: 'Fechar', alertTitle: undefined, confirmTitle: undefined, formTitle: undefined },
      toastBox: function () { return h('div.toasts'); },
      toast: function (kind) { return 'div.toast.' + (kind || 'info'); },
      fadeOut: false,
      field: ['field', 'field-label', 'field-note'],
      control: {},
      spinner: true,
      avatarClasses: false,
    },
    admin: {
      box: function (variant) { return h('div', { class: 'modal modal-' + (variant || 'info'), role: 'dialog', 'aria-modal': 'true' }); },
      head: function (title) { return h('div.modal-head', h('h3.modal-title', title)); },
      layer: function () {
        let root = document.getElementById('modal-root');
        if (!root) { root = h('div', { id: 'modal-root' }); document.body.appendChild(root); }
        return root;
      },
      textBody: function (message, detail) {
        const body = h('div.modal-body');
        if (message) body.appendChild(h('p.modal-msg', message));
        if (detail !== undefined && detail !== null && detail !== '') {
          body.appendChild(detail instanceof Node ? detail : h('pre.modal-detail', String(detail)));
        }
        return body;
      },
      cancel: function (text, fn) { return h('button.btn.btn-secondary', { type: 'button', onclick: fn }, text); },
      ok: function (kind, text, variant, fn) {
        const cls = kind !== 'alert' && variant === 'danger' ? 'btn-danger' : 'btn-primary';
        return h('button', { class: 'btn ' + cls + ' modal-ok', type: 'button', onclick: fn }, text);
      },
      formBody: function (nodes) {
        const body = h('div.modal-body.modal-form', nodes);
        return body;
      },
      // A handler that takes one argument gets the body after the dialog closed.
      closesFirst: function (fn) { return fn.length <= 1; },
      texts: { confirm: 'Confirmar', alert: 'OK', alertTitle: 'Aviso', confirmTitle: 'Confirmar', formTitle: 'Formulário' },
      toastBox: function () { return h('div', { id: 'toast-wrap' }); },
      toast: function (kind) { return 'div.toast.toast-' + (kind || 'info'); },
      fadeOut: true,
      field: ['form-field', 'form-label', 'form-hint'],
      control: { class: 'input', autocomplete: 'off' },
      spinner: false,
      avatarClasses: true,
    },
  };

  // create({look, gradients, toastMs, countMs, ease, debounceMs, timer, bytes}):
  // one page's kit. look "panel" (default) or "admin"; timer "sm" (42s, 3m 05s,
  // 1h 02m), "clock" (03:05, 1h 02m) or "compact" (03:05, 1h02m); bytes
  // "binary" (1024, one decimal; default) or "decimal" (10^3 steps: whole KB and
  // MB, GB with one decimal).
  function create(opts) {
    const o = Object.assign({ look: 'panel', gradients: 6, toastMs: 2800, countMs: 700, ease: 'quad', debounceMs: 280, timer: 'sm', bytes: 'binary' }, opts || {});
    const look = LOOKS[o.look] || LOOKS.panel;

    function gradIndex(name) {
      const s = String(name || '?');
      if (o.gradients === 6) return s.charCodeAt(0) % 6;
      let x = 0;
      for (let i = 0; i < s.length; i++) x = (Math.imul(x, 31) + s.charCodeAt(i)) >>> 0;
      return x % o.gradients;
    }

    const Utils = {
      h: h, fill: fill, append: append, clear: clear, $: $, $$: $$,
      escape: function (s) {
        return String(s === null || s === undefined ? '' : s).replace(/&/g, '&amp;').replace(/</g, '&lt;')
          .replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
      },
      text: function (v) { return (v === null || v === undefined || v === '' || v === false) ? '' : String(v); },
      num: num,
      // A number typed in a field: empty gives def, anything not a number NaN.
      readNum: function (text, def) {
        const t = String(text === undefined || text === null ? '' : text).trim();
        if (t === '') return def;
        const n = Number(t);
        return isFinite(n) ? n : NaN;
      },
      fmtInt: fmtInt,
      // "R$ 1.234,50": reais with Brazilian grouping and a decimal comma;
      // every amount a page shows goes through here (or centsText).
      formatMoney: function (v) { return 'R$ ' + moneyFmt.format(Number(v) || 0); },
      parseMoney: parseMoney,
      parsePercent: parsePercent,
      moneyText: moneyText,
      centsText: centsText,
      // "1 conexão", "2 conexões".
      conexoes: function (n) { return n + (n === 1 ? ' conexão' : ' conexões'); },
      formatBytes: function (b) {
        b = Number(b);
        if (!isFinite(b) || b <= 0) return '0 B';
        if (o.bytes === 'decimal') {
          if (b >= 1e9) return (b / 1e9).toFixed(1) + ' GB';
          if (b >= 1e6) return Math.round(b / 1e6) + ' MB';
          if (b >= 1e3) return Math.round(b / 1e3) + ' KB';
          return Math.round(b) + ' B';
        }
        if (b < 1024) return Math.round(b) + ' B';
        if (b < 1048576) return (b / 1024).toFixed(1) + ' KB';
        if (b < 1073741824) return (b / 1048576).toFixed(1) + ' MB';
        return (b / 1073741824).toFixed(2) + ' GB';
      },
      pad: pad,
      // A timestamp as "17/12/2026 14:05:09" (formatDate) or "14:05" (formatHour); "—" when it is none.
      formatDate: function (iso) {
        const d = new Date(iso);
        return !iso || isNaN(d.getTime()) ? '—' : d.toLocaleDateString('pt-BR') + ' ' + d.toLocaleTimeString('pt-BR');
      },
      formatHour: function (iso) {
        const d = new Date(iso);
        return !iso || isNaN(d.getTime()) ? '—' : d.toLocaleTimeString('pt-BR', { hour: '2-digit', minute: '2-digit' });
      },
      formatDuration: function (sec) {
        sec = Math.max(0, Math.floor(num(sec)));
        const hh = Math.floor(sec / 3600), mm = Math.floor((sec % 3600) / 60), ss = sec % 60;
        if (hh > 0) return hh + 'h' + (o.timer === 'compact' ? '' : ' ') + pad(mm) + 'm';
        if (o.timer === 'clock' || o.timer === 'compact') return pad(mm) + ':' + pad(ss);
        if (sec < 60) return ss + 's';
        return mm + 'm ' + pad(ss) + 's';
      },
      gradIndex: gradIndex,
      avatarGrad: function (name) { return GRADIENTS[gradIndex(name)]; },
      avatarClass: function (name) { return 'av-' + gradIndex(name); },
      // A colour only when the whole value is one; else the fixed gradient.
      colorOk: function (c) { return typeof c === 'string' && (COLOR_RE.test(c) || GRAD_RE.test(c)); },
      avatarStyle: function (name, cor) { return Utils.colorOk(cor) ? cor.trim() : Utils.avatarGrad(name); },
      // The first letter on the name's gradient (panels: a colour of the
      // account when it is one; admin: one of the look's avatar classes).
      avatar: function (name, cor, cls) {
        const s = String(name || '?');
        const letter = (Array.from(s)[0] || '?').toUpperCase();
        if (look.avatarClasses) return h('span', { class: 'avatar ' + Utils.avatarClass(s) + (cls ? ' ' + cls : '') }, letter);
        const el = h('span.avatar' + (cls ? '.' + cls : ''), letter);
        el.style.background = Utils.avatarStyle(name, cor);
        return el;
      },
      chip: function (text, variant) { return h('span', { class: 'chip chip-' + (variant || 'muted') }, text); },
      protocolChip: function (p) {
        const k = String(p || '').toLowerCase();
        const label = k.startsWith('v2') ? 'V2Ray' : k.startsWith('udp') ? 'UDP' : k.startsWith('ssh') ? 'SSH' : Utils.text(p) || '—';
        return h('span.chip.proto-' + (label === 'V2Ray' ? 'v2ray' : label.toLowerCase().replace(/[^a-z0-9]/g, '') || 'x'), label);
      },
      planChip: function (p) { return h('span.chip.plan', Utils.text(p) || 'Sem plano'); },
      STATUS: { ativo: 'Ativo', online: 'Online', expira2d: 'Expira 2d', inativo: 'Inativo', expirado: 'Expirado', suspenso: 'Suspenso' },
      statusBadge: function (s) {
        const k = String(s || '');
        return h('span.badge.st-' + (Utils.STATUS[k] ? k : 'other'), Utils.STATUS[k] || k);
      },
      barClass: function (pct) { return pct >= 80 ? 'red' : pct >= 60 ? 'orange' : 'ok'; },
      bar: function (pct) {
        pct = Math.max(0, Math.min(100, num(pct)));
        return h('div.usage', h('div.usage-fill.' + Utils.barClass(pct), { width: pct + '%' }));
      },
      skeletonRows: function (cols, n) {
        const rows = [];
        for (let i = 0; i < (n || 3); i++) rows.push(h('tr.skeleton', h('td', { colSpan: cols }, h('span.sk'))));
        return rows;
      },
      skeletonCards: function (n) {
        const c = [];
        for (let i = 0; i < (n || 3); i++) c.push(h('div.card.skeleton', h('span.sk')));
        return c;
      },
      emptyState: function (cols, msg) { return h('tr.empty', h('td', { colSpan: cols || 1 }, msg || 'Nenhum item encontrado')); },
      emptyBox: function (msg) { return h('div.empty-box', msg || 'Nenhum item encontrado'); },
      // Counts from the shown value to the new one with Brazilian grouping; a
      // value that is no number is shown as it is.
      animateCount: function (el, to) {
        if (!el) return;
        const target = Number(to);
        if (!isFinite(target) || (typeof to === 'string' && to.trim() === '')) { el.textContent = String(to); return; }
        const from = Number(el.dataset.value || 0) || 0;
        el.dataset.value = String(target);
        if (el.__anim) cancelAnimationFrame(el.__anim);
        el.__anim = null;
        if (from === target || o.countMs <= 0 || document.hidden) { el.textContent = fmtInt(target); return; }
        const t0 = performance.now();
        const ease = o.ease === 'cubic' ? function (t) { return 1 - Math.pow(1 - t, 3); }
          : function (t) { return t < 0.5 ? 2 * t * t : 1 - Math.pow(-2 * t + 2, 2) / 2; };
        function step(now) {
          const t = Math.min(1, (now - t0) / o.countMs);
          el.textContent = fmtInt(from + (target - from) * ease(t));
          el.__anim = t < 1 ? requestAnimationFrame(step) : null;
        }
        el.__anim = requestAnimationFrame(step);
      },
      setStat: function (el, v) {
        if (v === undefined || v === null) return;
        if (typeof v === 'number') Utils.animateCount(el, v);
        else el.textContent = String(v);
      },
      debounce: function (fn, ms) {
        let t = null;
        return function () {
          const args = arguments;
          clearTimeout(t);
          t = setTimeout(function () { fn.apply(null, args); }, ms === undefined ? o.debounceMs : ms);
        };
      },
      // Listens once per element and event, however often a screen is drawn.
      bindOnce: function (el, ev, fn) {
        if (!el) return;
        el.__bound = el.__bound || {};
        if (el.__bound[ev]) el.removeEventListener(ev, el.__bound[ev]);
        el.__bound[ev] = fn;
        el.addEventListener(ev, fn);
      },
      // Busy button: disabled with a progress word; the returned function restores it.
      btnLoading: function (btn, label) {
        if (!btn) return function () {};
        const old = Array.prototype.slice.call(btn.childNodes);
        const was = btn.disabled;
        btn.disabled = true;
        if (look.spinner) btn.replaceChildren(h('span.spinner'), ' ' + (label || 'Aguarde...'));
        else { btn.classList.add('is-busy'); btn.replaceChildren(label || 'Aguarde...'); }
        return function () {
          btn.disabled = look.spinner ? false : was;
          btn.classList.remove('is-busy');
          btn.replaceChildren.apply(btn, old);
        };
      },
      // Credit view of a stats-like object (camelCase or snake_case keys).
      credit: function (c) {
        c = c || {};
        const pick = function () {
          for (let i = 0; i < arguments.length; i++) if (c[arguments[i]] !== undefined && c[arguments[i]] !== null) return num(c[arguments[i]]);
          return 0;
        };
        return {
          saldo: pick('saldoCreditos', 'saldo_creditos', 'saldo'),
          limite: pick('limiteCredito', 'limite_credito', 'limite'),
          pct: Math.max(0, Math.min(100, pick('usoPct', 'uso_pct'))),
          consumido30d: pick('consumido30d', 'consumido_30d'),
          recebido: pick('totalRecebido', 'total_recebido'),
          consumido: pick('totalConsumido', 'total_consumido'),
        };
      },
      // Sessions are counted, not rows: a UDP-gateway channel row ("<id>_udp") belongs to its session.
      isUdpRow: function (s) { return /_udp$/.test(String(s && s.id || '')); },
      countSessions: function (list) { return (list || []).filter(function (s) { return !Utils.isUdpRow(s); }).length; },
      // The session ids of a list of rows, each once, "_udp" rows by their session.
      sessionIds: function (rows) {
        const ids = [];
        rows.forEach(function (s) {
          const id = String(s.id || '').replace(/_udp$/, '');
          if (id && ids.indexOf(id) < 0) ids.push(id);
        });
        return ids;
      },
      // The list in an answer: the answer itself or its first list under keys (one key or several).
      asList: function (r, keys) {
        if (Array.isArray(r)) return r;
        keys = Array.isArray(keys) ? keys : keys ? [keys] : [];
        for (let i = 0; r && i < keys.length; i++) if (Array.isArray(r[keys[i]])) return r[keys[i]];
        return [];
      },
      intOf: function (el, def) {
        const v = parseInt(el && String(el.value).trim(), 10);
        return isNaN(v) ? def : v;
      },
      // A setting's value from the settings answer (a value, or the object's "valor").
      cfg: function (cfg, key, def) {
        if (!cfg || cfg[key] === undefined || cfg[key] === null) return def === undefined ? '' : def;
        const v = cfg[key];
        if (typeof v === 'object') return v.valor === undefined || v.valor === null ? (def === undefined ? '' : def) : String(v.valor);
        return String(v);
      },
      randomPassword: function (len) {
        const chars = 'ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789';
        const out = [];
        const buf = new Uint32Array(len || 10);
        crypto.getRandomValues(buf);
        for (let i = 0; i < buf.length; i++) out.push(chars[buf[i] % chars.length]);
        return out.join('');
      },
      errText: function (e) { return (e && e.message) || String(e); },
    };

    // ---------- dialogs ----------
    // Dialogs stack, each on its own overlay; Escape or a click on the overlay
    // dismisses the top one. A dialog: {overlay, box, close(), dismiss()};
    // onClose runs on every close, onDismiss only when dismissed.
    const stack = [];
    document.addEventListener('keydown', function (e) { if (e.key === 'Escape' && stack.length) stack[stack.length - 1].dismiss(); });
    function open(title, body, buttons, variant, onDismiss) {
      const overlay = h('div.modal-overlay');
      const box = look.box(variant);
      const d = { overlay: overlay, box: box, closed: false, onDismiss: onDismiss, onClose: null };
      d.close = function () {
        if (d.closed) return;
        d.closed = true;
        overlay.remove();
        const i = stack.indexOf(d);
        if (i >= 0) stack.splice(i, 1);
        if (d.onClose) d.onClose();
      };
      d.dismiss = function () { d.close(); if (d.onDismiss) d.onDismiss(); };
      overlay.addEventListener('mousedown', function (e) { if (e.target === overlay) d.dismiss(); });
      append(box, [look.head(title, d), body, h('div.modal-foot', buttons(d))]);
      overlay.appendChild(box);
      look.layer().appendChild(overlay);
      stack.push(d);
      // Focused at once: a delayed focus could move the caret while the user types.
      const first = body.querySelector('input,select,textarea');
      if (first) first.focus();
      return d;
    }
    // The two call forms: (title, message, {detail, variant, ok, cancel}) and
    // ({title, message, detail, variant, confirmText, cancelText, ...}).
    function options(a, b, c) {
      if (a && typeof a === 'object' && !(a instanceof Node) && !Array.isArray(a)) return a;
      c = c || {};
      return { title: a, message: b, detail: c.detail, variant: c.variant, confirmText: c.ok, cancelText: c.cancel, buttonText: c.ok };
    }
    let toastBox = null;
    const Modal = {
      // Resolves true when confirmed, false when closed otherwise; calls onConfirm / onCancel.
      confirm: function (a, b, c) {
        const q = options(a, b, c);
        return new Promise(function (resolve) {
          let done = false;
          const d = open(q.title || look.texts.confirmTitle, look.textBody(q.message, q.detail), function (dd) {
            return [look.cancel(q.cancelText || 'Cancelar', function () { dd.close(); if (q.onCancel) q.onCancel(); }),
              look.ok('confirm', q.confirmText || look.texts.confirm, q.variant, function () {
                done = true; dd.close(); resolve(true); if (q.onConfirm) q.onConfirm();
              })];
          }, q.variant, q.onCancel);
          d.onClose = function () { if (!done) resolve(false); };
        });
      },
      alert: function (a, b, c) {
        const q = options(a, b, c);
        return new Promise(function (resolve) {
          const d = open(q.title || look.texts.alertTitle, look.textBody(q.message, q.detail, true), function (dd) {
            return look.ok('alert', q.buttonText || look.texts.alert, q.variant, function () { dd.close(); if (q.onClose) q.onClose(); });
          }, q.variant, q.onClose);
          d.onClose = function () { resolve(); };
        });
      },
      // form(title, body, onConfirm(form, close, button), {ok, cancel, extra, variant})
      // or form({title, body, confirmText, cancelText, variant, onConfirm, onCancel}).
      // The dialog stays open until the action calls close (a failed request keeps
      // it). cancelText null: a sheet that only shows things has its one button.
      form: function (a, b, c, d0) {
        const q = a && typeof a === 'object' && !(a instanceof Node) && !Array.isArray(a) ? a
          : { title: a, body: b, onConfirm: c, confirmText: (d0 || {}).ok, cancelText: (d0 || {}).cancel, extra: (d0 || {}).extra, variant: (d0 || {}).variant };
        const form = look.formBody(q.body);
        let d = null;
        const ok = look.ok('form', q.confirmText || 'Salvar', q.variant);
        ok.addEventListener('click', function (e) {
          e.preventDefault();
          if (!q.onConfirm) { d.close(); return; }
          if (look.closesFirst(q.onConfirm)) { d.close(); q.onConfirm(form); return; }
          q.onConfirm(form, d.close, ok);
        });
        // Enter in a field confirms.
        if (form.tagName === 'FORM') form.addEventListener('submit', function () { ok.click(); });
        else {
          form.addEventListener('keydown', function (e) {
            if (e.key === 'Enter' && e.target.tagName === 'INPUT' && e.target.type !== 'checkbox') { e.preventDefault(); ok.click(); }
          });
        }
        d = open(q.title || look.texts.formTitle, form.tagName === 'FORM' ? h('div.modal-body', form) : form, function (dd) {
          return [q.cancelText === null ? null : look.cancel(q.cancelText || 'Cancelar', function () { dd.close(); if (q.onCancel) q.onCancel(); }),
            q.extra ? q.extra(dd) : null, ok];
        }, q.variant, q.onCancel);
        d.body = form;
        d.button = ok;
        return d;
      },
      // toast(text, kind: success, info, warn, danger; duration where the look fades out).
      toast: function (message, kind, duration) {
        if (!toastBox || !toastBox.isConnected) { toastBox = look.toastBox(); document.body.appendChild(toastBox); }
        const t = h(look.toast(kind), { role: 'status' }, String(message));
        toastBox.appendChild(t);
        if (look.fadeOut) setTimeout(function () { t.classList.add('toast-out'); setTimeout(function () { t.remove(); }, 300); }, duration || o.toastMs);
        else setTimeout(function () { t.remove(); }, o.toastMs);
        return t;
      },
      depth: function () { return stack.length; },
      closeAll: function () { while (stack.length) stack[stack.length - 1].close(); },
    };

    // Runs an action's call with the button busy; a refusal shows the server's
    // text and keeps the dialog open; success closes it and returns {ok, value}.
    Utils.run = async function (btn, call, close, word) {
      const restore = Utils.btnLoading(btn, word);
      try {
        const r = await call();
        restore();
        if (close) close();
        return { ok: true, value: r };
      } catch (e) {
        restore();
        Modal.toast(e.message || String(e), 'danger');
        return { ok: false, error: e };
      }
    };
    Utils.warn = function (text) { Modal.toast(text, 'warn'); return false; };

    // Form fields: a labelled control; the control keeps its name for val.
    Utils.field = function (label, input, note) {
      return h('label.' + look.field[0], h('span.' + look.field[1], label), input, note ? h('small.' + look.field[2], note) : null);
    };
    Utils.input = function (name, attrs) { return h('input', Object.assign({ name: name, type: 'text' }, look.control, attrs || {})); };
    Utils.select = function (name, options, value) {
      const s = h('select', Object.assign({ name: name }, look.control, { autocomplete: undefined }));
      options.forEach(function (op) { s.appendChild(h('option', { value: op[0] }, op[1])); });
      if (value !== undefined) s.value = value;
      return s;
    };
    Utils.check = function (name, label, checked) {
      return h('label.form-check', h('input', { type: 'checkbox', name: name, checked: !!checked }), h('span', label));
    };
    // The value of the named control in a form or any element; a checkbox gives
    // its state; trimmed unless trim is false.
    Utils.val = function (root, name, trim) {
      const el = (root.elements && root.elements[name]) || root.querySelector('[name="' + name + '"]');
      if (!el) return '';
      if (el.type === 'checkbox') return el.checked;
      return trim === false ? String(el.value) : String(el.value || '').trim();
    };
    // A decimal field: a text input (inputmode decimal) read by `parse`, with
    // a live hint under it showing what was understood (shown(hundredths))
    // or that it cannot be read. A number input is no use here: it cannot
    // hold "45,00", and in an English-speaking browser it reads "2,5" as 25.
    // o: {value (a number, prefilled as "1.500,00"), note, attrs (the input's)}.
    function decimalField(label, name, o, parse, shown) {
      o = o || {};
      const v = o.value;
      const input = Utils.input(name, Object.assign({ inputMode: 'decimal', placeholder: '0,00',
        value: v === undefined || v === null || v === '' ? '' : moneyText(v) }, o.attrs || {}));
      const hint = h('small', { class: look.field[2] + ' money-hint', 'aria-live': 'polite' });
      const show = function () {
        const t = input.value.trim();
        const c = parse(t);
        hint.textContent = t === '' ? '' : isNaN(c) ? 'valor não reconhecido' : shown(c);
        hint.classList.toggle('bad', t !== '' && isNaN(c));
      };
      input.addEventListener('input', show);
      input.setMoney = function (value) { input.value = moneyText(value); show(); };
      show();
      return Utils.field(label, [input, hint], o.note);
    }
    // A money field (reais): the hint shows "R$ 1.500,00".
    Utils.moneyField = function (label, name, o) { return decimalField(label, name, o, parseMoney, centsText); };
    // A percentage field: the hint shows "2,50%".
    Utils.percentField = function (label, name, o) {
      return decimalField(label, name, o, parsePercent, function (c) { return moneyFmt.format(c / 100) + '%'; });
    };
    // The amount in the named money field: {cents, reais}; cents null when the
    // field is empty; {cents: NaN, refused} when it cannot be read, refused
    // naming the field (what: "Preço", "Valor") and the text typed.
    Utils.readMoney = function (root, name, what) {
      const text = Utils.val(root, name);
      if (text === '') return { cents: null, reais: null };
      const cents = parseMoney(text);
      if (isNaN(cents)) {
        return { cents: NaN, refused: (what || 'Valor') + ' inválido: "' + text + '" não é um valor em reais (ex.: 1.234,56)' };
      }
      return { cents: cents, reais: cents / 100 };
    };
    // The percentage in the named percentage field: {value, text}, where text
    // is the decimal a setting stores ("2.5"); value null when the field is
    // empty; {value: NaN, refused} when it cannot be read, refused naming the
    // field (what: "Taxa do sistema") and the text typed.
    Utils.readPercent = function (root, name, what) {
      const text = Utils.val(root, name);
      if (text === '') return { value: null, text: '' };
      const c = parsePercent(text);
      if (isNaN(c)) return { value: NaN, refused: (what || 'Percentual') + ': "' + text + '" não é um percentual (ex.: 2,5)' };
      return { value: c / 100, text: String(c / 100) };
    };

    const kit = { Utils: Utils, Modal: Modal, request: request, options: o };
    kit.clientDialog = function (copts) { return clientDialog(kit, copts); };
    kit.testDialog = function (topts) { return testDialog(kit, topts); };
    return kit;
  }

  // A refusal: a text (a warning) or [text, kind] is toasted; returns false.
  function refusal(M, t) {
    if (Array.isArray(t)) M.toast(t[0], t[1] || 'warn'); else M.toast(t, 'warn');
    return false;
  }

  // ---------- the client-creation dialog ----------
  // One dialog creates a client account on every panel; the page says which
  // fields it shows, which texts it uses and where the request goes.
  //
  // clientDialog(kit, o), or kit.clientDialog(o): opens the form and returns the dialog.
  //   o.title    dialog title (default "Novo Cliente"); o.ok the confirm label
  //              (default "Criar"); o.busy the busy button's word (default the kit's).
  //   o.intro / o.outro   nodes drawn before / after the fields (balance boxes, notes).
  //   o.fields   which fields, in this order: nome, usuario, senha, email, plano, dias, conexoes.
  //              Each is a label text or {label, note, attrs, ...}; a missing (null) field is
  //              not drawn. attrs are the input's attributes (placeholder, autocomplete...).
  //              plano: {label, select} where select is the page's <select name="plano_id">.
  //              senha: {trim: true} reads the password trimmed (default: as typed).
  //              dias / conexoes: {name, def, strict, lo, hi, text}: the value is read as an
  //              integer (strict: the whole text must be a number, empty gives def; else
  //              parseInt with def); with text it must lie in lo..hi or the text is shown;
  //              without text it is clamped to lo (and hi when given).
  //              conexoes.name is the input's name (default "conexoes").
  //   o.row      a class: dias and conexoes share one row wrapped in a div of that class.
  //   o.texts    refusals, each a text (warning) or [text, kind]: nome, usuario, espacos
  //              (login holding spaces; omitted: not checked), senha (shorter than
  //              o.minSenha, default the client's minimum, SENHA_MINIMA.cliente).
  //   o.check(v) the page's own rule after the field checks (credits): returns null or
  //              a refusal; v = {nome, usuario, senha, email, plano_id, dias, conexoes}.
  //   o.onConnections(n)  called with the typed connection count while it changes.
  //   o.send(body)        the request (the page's endpoint); body = {nome, usuario, senha,
  //              [email], [plano_id], dias, limite_conexoes}.
  //   o.success(answer, v) the success toast's text (none when it returns nothing).
  //   o.after(answer, v)   runs after the dialog closed on success.
  //   o.fail(error, restore)  a refused request (default: restore, toast the error's text).
  // The dialog stays open on a refusal or a failed request; it closes on success.
  function clientDialog(kit, o) {
    const U = kit.Utils, M = kit.Modal;
    const f = o.fields || {};
    const spec = function (v) { return typeof v === 'string' ? { label: v } : v; };
    const input = function (name, s, extra) { return U.input(name, Object.assign({}, extra || {}, s.attrs || {})); };
    const field = function (name, s, extra) { return U.field(s.label, input(name, s, extra), s.note); };
    const connName = (f.conexoes && spec(f.conexoes).name) || 'conexoes';
    const body = [].concat(o.intro || []);
    if (f.nome) body.push(field('nome', spec(f.nome)));
    if (f.usuario) body.push(field('usuario', spec(f.usuario)));
    if (f.senha) body.push(field('senha', spec(f.senha), { type: 'password' }));
    if (f.email) body.push(field('email', spec(f.email), { type: 'email' }));
    if (f.plano) body.push(U.field(spec(f.plano).label, spec(f.plano).select));
    const nums = [];
    let conn = null;
    if (f.dias) nums.push(field('dias', spec(f.dias), { type: 'number' }));
    if (f.conexoes) {
      const s = spec(f.conexoes);
      conn = input(connName, s, { type: 'number' });
      nums.push(U.field(s.label, conn, s.note));
    }
    if (o.row) body.push(h('div', { class: o.row }, nums)); else body.push.apply(body, nums);
    body.push.apply(body, [].concat(o.outro || []));
    if (conn && o.onConnections) {
      conn.addEventListener('input', function () { o.onConnections(U.intOf(conn, 0)); });
      o.onConnections(U.intOf(conn, 0));
    }
    const texts = o.texts || {};
    const refuse = function (t) { return refusal(M, t); };
    function number(root, name, s) {
      const el = root.querySelector('[name="' + name + '"]');
      let v = s.strict ? U.readNum(el ? el.value : '', s.def) : U.intOf(el, s.def);
      if (s.text) return (!Number.isInteger(v) || v < s.lo || v > s.hi) ? { refused: s.text } : { value: v };
      v = Math.max(s.lo, v);
      if (s.hi !== undefined) v = Math.min(s.hi, v);
      return { value: v };
    }
    return M.form(o.title || 'Novo Cliente', body, function (form, close, btn) {
      const v = { nome: U.val(form, 'nome'), usuario: U.val(form, 'usuario'), senha: U.val(form, 'senha', !!(f.senha && spec(f.senha).trim)),
        email: U.val(form, 'email'), plano_id: U.val(form, 'plano_id') };
      if (!v.nome) return refuse(texts.nome);
      if (!v.usuario) return refuse(texts.usuario);
      if (texts.espacos && /\s/.test(v.usuario)) return refuse(texts.espacos);
      if (v.senha.length < (o.minSenha || global.PanelKit.SENHA_MINIMA.cliente)) return refuse(texts.senha);
      for (const k of ['dias', 'conexoes']) {
        if (!f[k]) continue;
        const r = number(form, k === 'dias' ? 'dias' : connName, spec(f[k]));
        if (r.refused) return refuse(r.refused);
        v[k] = r.value;
      }
      const own = o.check ? o.check(v) : null;
      if (own) return refuse(own);
      const req = { nome: v.nome, usuario: v.usuario, senha: v.senha };
      if (v.email) req.email = v.email;
      if (v.plano_id) req.plano_id = v.plano_id;
      req.dias = v.dias;
      req.limite_conexoes = v.conexoes;
      const restore = U.btnLoading(btn, o.busy);
      Promise.resolve().then(function () { return o.send(req); }).then(function (answer) {
        restore();
        close();
        const t = o.success ? o.success(answer, v) : null;
        if (t) M.toast(t, 'success');
        if (o.after) o.after(answer, v);
      }, function (e) {
        if (o.fail) { o.fail(e, restore); return; }
        restore();
        M.toast(e.message || String(e), 'danger');
      });
    }, { ok: o.ok || 'Criar' });
  }

  // ---------- the test-account dialog ----------
  // A test account: the typed login (blank: "teste_" and a time stamp), a
  // random password shown once, 1 day and 1 connection.
  //
  // testDialog(kit, o), or kit.testDialog(o): opens the form and returns the dialog.
  //   o.title    dialog title; o.ok the confirm label (default "Gerar"); o.busy the busy word.
  //   o.login    the login field: {label, note, attrs} (attrs: the input's attributes).
  //   o.outro    nodes drawn after the field (the page's note).
  //   o.check()  the page's own rule before anything (credits): null or a refusal
  //              (a text, or [text, kind]).
  //   o.espacos  the refusal of a login holding spaces (omitted: not checked).
  //   o.senha    the generated password's length (default 10).
  //   o.send(body)  the request; body = {nome, usuario, senha, dias: 1, limite_conexoes: 1}.
  //   o.done(login, senha, answer)  runs after the dialog closed on success.
  //   o.fail(error, restore)  a refused request (default: restore, toast the error's text).
  // The dialog stays open on a refusal or a failed request.
  function testDialog(kit, o) {
    const U = kit.Utils, M = kit.Modal;
    const l = o.login || {};
    const body = [U.field(l.label, U.input('login', l.attrs), l.note)].concat(o.outro || []);
    return M.form(o.title, body, function (form, close, btn) {
      const own = o.check ? o.check() : null;
      if (own) return refusal(M, own);
      const login = U.val(form, 'login') || 'teste_' + Date.now().toString(36);
      if (o.espacos && /\s/.test(login)) return refusal(M, o.espacos);
      const senha = U.randomPassword(o.senha || 10);
      const restore = U.btnLoading(btn, o.busy);
      Promise.resolve().then(function () {
        return o.send({ nome: login, usuario: login, senha: senha, dias: 1, limite_conexoes: 1 });
      }).then(function (answer) {
        restore();
        close();
        if (o.done) o.done(login, senha, answer);
      }, function (e) {
        if (o.fail) { o.fail(e, restore); return; }
        restore();
        M.toast(e.message || String(e), 'danger');
      });
    }, { ok: o.ok || 'Gerar' });
  }
  // The shortest password each role's account may be given, at creation and
  // at every change, for every form of the admin, reseller and
  // representative pages: the server's own numbers. The server counts UTF-8
  // bytes and the forms characters, so a form never refuses a password that
  // the server would take.
  const SENHA_MINIMA = Object.freeze({ admin: 8, revenda: 6, representante: 6, cliente: 6 });
  global.PanelKit = { create: create, h: h, fill: fill, request: request, clientDialog: clientDialog, testDialog: testDialog, toLogin: toLogin,
    parseMoney: parseMoney, parsePercent: parsePercent, SENHA_MINIMA: SENHA_MINIMA };
})(window);

// ---------- additions for the public pages (login, recovery) ----------
// Kept apart from the kit above: small helpers the pages without a panel use.
(function (global) {
  // busy(button, on, text): while on, the button is disabled and shows a
  // spinner before text; off, it is enabled and shows text alone.
  function busy(button, on, text) {
    button.disabled = on;
    button.textContent = '';
    if (on) {
      const spin = document.createElement('span');
      spin.className = 'spinner';
      button.appendChild(spin);
      button.appendChild(document.createTextNode(text));
    } else {
      button.textContent = text;
    }
  }
  global.PanelKit.busy = busy;
})(window);
