// Shared by the reseller and representative pages: the request function,
// the dialog engine, the formatters and a small element builder. Every text
// that comes from the server goes into the page through text nodes only.
'use strict';

(function (global) {
  // h('div.card', {onclick: fn, dataset: {id: 1}}, 'text', child, [more]):
  // strings become text nodes, never markup.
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
        else if (k in el && k !== 'list' && k !== 'type') el[k] = v;
        else el.setAttribute(k, v === true ? '' : v);
      });
    }
    append(el, kids);
    return el;
  }
  function append(el, kids) {
    kids.forEach(function (k) {
      if (k === null || k === undefined || k === false) return;
      if (Array.isArray(k)) append(el, k);
      else el.appendChild(k instanceof Node ? k : document.createTextNode(String(k)));
    });
  }
  function fill(el, kids) {
    if (typeof el === 'string') el = document.getElementById(el);
    if (!el) return null;
    el.replaceChildren();
    append(el, Array.isArray(kids) ? kids : [kids]);
    return el;
  }

  const GRADIENTS = [
    'linear-gradient(135deg,#7c5cff,#3ec6ff)', 'linear-gradient(135deg,#ff7a59,#ffb347)',
    'linear-gradient(135deg,#1fbf8f,#4be3b0)', 'linear-gradient(135deg,#ff4f8b,#ff9a8b)',
    'linear-gradient(135deg,#3b82f6,#06b6d4)', 'linear-gradient(135deg,#a855f7,#ec4899)'];

  // A colour value the page accepts for an avatar: the whole text must parse.
  const NUM = '\\s*[-+]?(?:\\d+\\.?\\d*|\\.\\d+)(?:%|deg|turn|rad)?\\s*';
  const HEX = '#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})';
  const FUNC = '(?:rgba?|hsla?)\\((?:' + NUM + '(?:,' + NUM + '){2,3}|' + NUM + '(?:' + NUM + '){2}(?:/' + NUM + ')?)\\)';
  const NAMED = '(?:[a-z]+)';
  const COLOR = '(?:' + HEX + '|' + FUNC + ')';
  const STOP = '\\s*' + COLOR + '(?:\\s+[-+]?\\d+(?:\\.\\d+)?%)?\\s*';
  const DIR = '\\s*(?:[-+]?\\d+(?:\\.\\d+)?(?:deg|turn|rad)|to(?:\\s+(?:left|right|top|bottom)){1,2})\\s*';
  const COLOR_RE = new RegExp('^\\s*' + COLOR + '\\s*$', 'i');
  const GRAD_RE = new RegExp('^\\s*linear-gradient\\((?:' + DIR + ',)?' + STOP + '(?:,' + STOP + ')+\\)\\s*$', 'i');
  void NAMED;

  function create(opts) {
    const o = Object.assign({ gradients: 6, toastMs: 2800, countMs: 700, ease: 'quad', debounceMs: 280 }, opts || {});

    const Utils = {
      h: h, fill: fill,
      escape: function (s) {
        return String(s === null || s === undefined ? '' : s).replace(/&/g, '&amp;').replace(/</g, '&lt;')
          .replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
      },
      text: function (v) { return (v === null || v === undefined || v === '' || v === false) ? '' : String(v); },
      num: function (v) { const n = Number(v); return isFinite(n) ? n : 0; },
      fmtInt: function (v) { return Math.round(Utils.num(v)).toLocaleString('pt-BR'); },
      money: function (v) { return 'R$ ' + Utils.num(v).toFixed(2); },
      formatBytes: function (b) {
        b = Number(b);
        if (!isFinite(b) || b <= 0) return '0 B';
        if (b < 1024) return Math.round(b) + ' B';
        if (b < 1048576) return (b / 1024).toFixed(1) + ' KB';
        if (b < 1073741824) return (b / 1048576).toFixed(1) + ' MB';
        return (b / 1073741824).toFixed(2) + ' GB';
      },
      pad: function (n) { return (n < 10 ? '0' : '') + n; },
      // 'sm' (reseller): 42s, 3m 05s, 1h 02m; 'clock' (representative): 03:05, 1h 02m.
      formatDuration: function (sec) {
        sec = Math.max(0, Math.floor(Utils.num(sec)));
        const hh = Math.floor(sec / 3600), mm = Math.floor((sec % 3600) / 60), ss = sec % 60;
        if (hh > 0) return hh + 'h ' + Utils.pad(mm) + 'm';
        if (o.timer === 'clock') return Utils.pad(mm) + ':' + Utils.pad(ss);
        if (sec < 60) return ss + 's';
        return mm + 'm ' + Utils.pad(ss) + 's';
      },
      gradIndex: function (name) {
        const s = String(name || '?');
        if (o.gradients === 6) return s.charCodeAt(0) % 6;
        let x = 0;
        for (let i = 0; i < s.length; i++) x = (Math.imul(x, 31) + s.charCodeAt(i)) >>> 0;
        return x % o.gradients;
      },
      avatarGrad: function (name) { return GRADIENTS[Utils.gradIndex(name)]; },
      // A colour only when the whole value is one; else the fixed gradient.
      colorOk: function (c) { return typeof c === 'string' && (COLOR_RE.test(c) || GRAD_RE.test(c)); },
      avatarStyle: function (name, cor) { return Utils.colorOk(cor) ? cor.trim() : Utils.avatarGrad(name); },
      avatar: function (name, cor, cls) {
        const el = h('span.avatar' + (cls ? '.' + cls : ''), String(name || '?').charAt(0).toUpperCase() || '?');
        el.style.background = Utils.avatarStyle(name, cor);
        return el;
      },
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
        pct = Math.max(0, Math.min(100, Utils.num(pct)));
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
      animateCount: function (el, to) {
        if (!el) return;
        to = Utils.num(to);
        const from = Utils.num(String(el.dataset.value || '0'));
        el.dataset.value = String(to);
        if (from === to || o.countMs <= 0) { el.textContent = Utils.fmtInt(to); return; }
        const t0 = performance.now();
        const ease = o.ease === 'cubic' ? function (t) { return 1 - Math.pow(1 - t, 3); }
          : function (t) { return t < 0.5 ? 2 * t * t : 1 - Math.pow(-2 * t + 2, 2) / 2; };
        function step(now) {
          const t = Math.min(1, (now - t0) / o.countMs);
          el.textContent = Utils.fmtInt(from + (to - from) * ease(t));
          if (t < 1 && el.dataset.value === String(to)) requestAnimationFrame(step);
        }
        requestAnimationFrame(step);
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
      bindOnce: function (el, ev, fn) {
        if (!el) return;
        el.__bound = el.__bound || {};
        if (el.__bound[ev]) el.removeEventListener(ev, el.__bound[ev]);
        el.__bound[ev] = fn;
        el.addEventListener(ev, fn);
      },
      btnLoading: function (btn, label) {
        if (!btn) return function () {};
        const old = Array.prototype.slice.call(btn.childNodes);
        btn.disabled = true;
        btn.replaceChildren(h('span.spinner'), ' ' + (label || 'Aguarde...'));
        return function () { btn.disabled = false; btn.replaceChildren.apply(btn, old); };
      },
      // Credit view of a stats-like object (camelCase or snake_case keys).
      credit: function (c) {
        c = c || {};
        const pick = function () {
          for (let i = 0; i < arguments.length; i++) if (c[arguments[i]] !== undefined && c[arguments[i]] !== null) return Utils.num(c[arguments[i]]);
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
      // Sessions counted by session: a UDP-gateway channel row ("<id>_udp") is part of its session.
      countSessions: function (list) {
        return (list || []).filter(function (s) { return !/_udp$/.test(String(s && s.id)); }).length;
      },
      asList: function (r, keys) {
        if (Array.isArray(r)) return r;
        for (let i = 0; r && i < keys.length; i++) if (Array.isArray(r[keys[i]])) return r[keys[i]];
        return [];
      },
      intOf: function (el, def) {
        const v = parseInt(el && String(el.value).trim(), 10);
        return isNaN(v) ? def : v;
      },
    };

    // Dialogs stack on one overlay each; Escape or a click outside closes the top one.
    const stack = [];
    document.addEventListener('keydown', function (e) { if (e.key === 'Escape' && stack.length) stack[stack.length - 1].close(); });
    function open(title, body, buttons, variant) {
      const overlay = h('div.modal-overlay');
      const box = h('div.modal.' + (variant || 'info'), { role: 'dialog' });
      const d = { overlay: overlay, box: box, close: function () { overlay.remove(); const i = stack.indexOf(d); if (i >= 0) stack.splice(i, 1); } };
      overlay.addEventListener('mousedown', function (e) { if (e.target === overlay) d.close(); });
      append(box, [h('div.modal-head', h('h3', title), h('button.modal-x', { type: 'button', onclick: d.close, 'aria-label': 'Fechar' }, '×')),
        h('div.modal-body', body), h('div.modal-foot', buttons(d))]);
      overlay.appendChild(box);
      document.body.appendChild(overlay);
      stack.push(d);
      return d;
    }
    let toastBox = null;
    const Modal = {
      confirm: function (title, message, opt) {
        opt = opt || {};
        return new Promise(function (resolve) {
          let done = false;
          const d = open(title, [h('p', message), opt.detail ? h('p.modal-detail', opt.detail) : null], function (dd) {
            return [h('button.btn.ghost', { type: 'button', onclick: function () { dd.close(); } }, opt.cancel || 'Cancelar'),
              h('button.btn.' + (opt.variant || 'info'), { type: 'button', cls: 'primary', onclick: function () { done = true; dd.close(); resolve(true); } }, opt.ok || 'Confirmar')];
          }, opt.variant);
          const close = d.close;
          d.close = function () { close(); if (!done) resolve(false); };
        });
      },
      alert: function (title, message, opt) {
        opt = opt || {};
        return new Promise(function (resolve) {
          open(title, h('p', message), function (d) {
            return h('button.btn.primary', { type: 'button', onclick: function () { d.close(); resolve(); } }, opt.ok || 'Fechar');
          }, opt.variant);
        });
      },
      // form(title, bodyNodes, onConfirm(form, close, button), opts). The dialog stays
      // open until the action calls close (a failed request keeps it).
      form: function (title, body, onConfirm, opt) {
        opt = opt || {};
        const form = h('form.modal-form', { onsubmit: function (e) { e.preventDefault(); } }, body);
        const d = open(title, form, function (dd) {
          const ok = h('button.btn.primary', { type: 'submit' }, opt.ok || 'Salvar');
          ok.addEventListener('click', function (e) { e.preventDefault(); onConfirm(form, dd.close, ok); });
          return [h('button.btn.ghost', { type: 'button', onclick: function () { dd.close(); } }, opt.cancel || 'Cancelar'), opt.extra ? opt.extra(dd) : null, ok];
        }, opt.variant);
        form.addEventListener('submit', function () { d.box.querySelector('.modal-foot button[type=submit]').click(); });
        const first = form.querySelector('input,select,textarea');
        if (first) first.focus();
        return d;
      },
      toast: function (message, kind) {
        if (!toastBox || !toastBox.isConnected) { toastBox = h('div.toasts'); document.body.appendChild(toastBox); }
        const t = h('div.toast.' + (kind || 'info'), { role: 'status' }, String(message));
        toastBox.appendChild(t);
        setTimeout(function () { t.remove(); }, o.toastMs);
      },
      depth: function () { return stack.length; },
    };

    // Form field helpers.
    function field(label, input, note) { return h('label.field', h('span.field-label', label), input, note ? h('small.field-note', note) : null); }
    function input(name, attrs) { return h('input', Object.assign({ name: name, type: 'text' }, attrs || {})); }
    Utils.field = field;
    Utils.input = input;
    Utils.val = function (form, name, trim) {
      const el = form.elements[name];
      if (!el) return '';
      if (el.type === 'checkbox') return el.checked;
      return trim === false ? el.value : String(el.value).trim();
    };

    // request(method, path, body, {answerStatus}): JSON in, JSON out; 401 goes to /login.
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
      const raw = await res.text().catch(function () { return ''; });
      let data = null;
      if (raw) { try { data = JSON.parse(raw); } catch (e) { data = null; } }
      if (res.status === 401 && !(ropt.handler401 && data && data.erro)) {
        // Both modules poll: the first 401 navigates, the others wait with it.
        if (!global.__toLogin) { global.__toLogin = true; global.location.href = '/login'; }
        return new Promise(function () {});
      }
      if (res.status < 200 || res.status > 299) {
        const msg = (data && (data.erro || data.message || data.error)) || ('Erro HTTP ' + res.status);
        const err = new Error(msg);
        err.status = res.status;
        throw err;
      }
      return data;
    }

    return { Utils: Utils, Modal: Modal, request: request, options: o };
  }

  global.PanelKit = { create: create, h: h, fill: fill };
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
