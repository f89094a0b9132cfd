// Shared layer of the admin page: data store, dialogs, formatting, boot and
// logout. Every server text reaches the page through textContent (Utils.h).
'use strict';

(function () {
  // ---------- Utils ----------
  const Utils = {};

  // h('div', {class: 'x', text: 'y', onclick: fn}, child, ...): children are
  // nodes or texts (texts become text nodes, never markup).
  Utils.h = function (tag, props) {
    const el = document.createElement(tag);
    if (props) {
      Object.keys(props).forEach((k) => {
        const v = props[k];
        if (v === undefined || v === null || v === false) return;
        if (k === 'class') el.className = v;
        else if (k === 'text') el.textContent = String(v);
        else if (k === 'dataset') Object.keys(v).forEach((d) => { el.dataset[d] = v[d]; });
        else if (k.slice(0, 2) === 'on' && typeof v === 'function') el.addEventListener(k.slice(2), v);
        else if (k in el && k !== 'list' && k !== 'form') el[k] = v;
        else el.setAttribute(k, v === true ? '' : v);
      });
    }
    for (let i = 2; i < arguments.length; i++) Utils.append(el, arguments[i]);
    return el;
  };
  Utils.append = function (el, kid) {
    if (kid === undefined || kid === null || kid === false) return;
    if (Array.isArray(kid)) { kid.forEach((k) => Utils.append(el, k)); return; }
    el.appendChild(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  };
  Utils.clear = function (el) { while (el && el.firstChild) el.removeChild(el.firstChild); return el; };
  Utils.fill = function (el, kids) { Utils.clear(el); Utils.append(el, kids); return el; };
  Utils.$ = (sel, root) => (root || document).querySelector(sel);
  Utils.$$ = (sel, root) => Array.prototype.slice.call((root || document).querySelectorAll(sel));

  // Listens once per element and event, however often a screen is drawn.
  Utils.bindOnce = function (el, event, fn) {
    if (!el) return;
    const key = '__bound_' + event;
    if (el[key]) el.removeEventListener(event, el[key]);
    el[key] = fn;
    el.addEventListener(event, fn);
  };

  Utils.formatBytes = function (b) {
    const n = Number(b);
    if (!n || n <= 0 || !isFinite(n)) return '0 B';
    if (n >= 1e9) return (n / 1e9).toFixed(1) + ' GB';
    if (n >= 1e6) return Math.round(n / 1e6) + ' MB';
    if (n >= 1e3) return Math.round(n / 1e3) + ' KB';
    return Math.round(n) + ' B';
  };
  const two = (n) => (n < 10 ? '0' : '') + n;
  Utils.formatDuration = function (sec) {
    let s = Math.max(0, Math.floor(Number(sec) || 0));
    if (s >= 3600) return Math.floor(s / 3600) + 'h' + two(Math.floor((s % 3600) / 60)) + 'm';
    return two(Math.floor(s / 60)) + ':' + two(s % 60);
  };
  const moneyFmt = new Intl.NumberFormat('pt-BR', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  const intFmt = new Intl.NumberFormat('pt-BR');
  Utils.formatMoney = (v) => 'R$ ' + moneyFmt.format(Number(v) || 0);
  Utils.formatInt = (v) => intFmt.format(Math.round(Number(v) || 0));
  // Reais typed by the administrator, rounded to cents, as a JSON number.
  Utils.parseReais = function (text) {
    const t = String(text === undefined || text === null ? '' : text).trim().replace(',', '.');
    if (t === '') return NaN;
    const n = Number(t);
    if (!isFinite(n)) return NaN;
    return Math.round(n * 100) / 100;
  };
  Utils.num = function (text, def) {
    const t = String(text === undefined || text === null ? '' : text).trim();
    if (t === '') return def;
    const n = Number(t);
    return isFinite(n) ? n : NaN;
  };

  Utils.assinaturaAtiva = function (o) {
    if (!o || o.status_assinatura !== 'ativo') return false;
    const exp = Date.parse(o.assinatura_expira_em || '');
    return isNaN(exp) ? Number(o.dias_restantes) > 0 : exp > Date.now();
  };
  Utils.badgeAssinatura = function (o) {
    const st = o && o.status_assinatura;
    if (!st) return Utils.chip('Sem assinatura', 'muted');
    if (st === 'ativo') {
      const d = Number(o.dias_restantes) || 0;
      if (d <= 3) return Utils.chip('Expira ' + d + 'd', 'warn');
      return Utils.chip(d + 'd restantes', 'green');
    }
    const names = { expirado: 'Expirado', bloqueado: 'Bloqueado', cancelado: 'Cancelado' };
    return Utils.chip(names[st] || String(st), 'red');
  };
  const clientStatus = {
    ativo: ['Ativo', 'green'], expira2d: ['Expira 2d', 'warn'], inativo: ['Inativo', 'muted'],
    expirado: ['Expirado', 'red'],
  };
  Utils.badgeCliente = function (st) {
    const v = clientStatus[st] || [String(st || '—'), 'muted'];
    return Utils.chip(v[0], v[1]);
  };
  Utils.badgePerfil = function (p) {
    const v = { admin: ['Admin', 'purple'], revenda: ['Revenda', 'blue'], representante: ['Representante', 'orange'],
      cliente: ['Cliente', 'muted'] }[p] || [String(p || ''), 'muted'];
    return Utils.chip(v[0], v[1]);
  };
  Utils.badgePedido = function (st) {
    const v = { pendente: ['Pendente', 'warn'], pago: ['Pago', 'green'], expirado: ['Expirado', 'muted'],
      cancelado: ['Cancelado', 'red'] }[st] || [String(st || ''), 'muted'];
    return Utils.chip(v[0], v[1]);
  };
  Utils.badgeInadimplente = function (st) {
    const v = { aberto: ['Aberto', 'warn'], notificado: ['Notificado', 'blue'], bloqueado: ['Bloqueado', 'red'],
      resolvido: ['Resolvido', 'green'] }[st] || [String(st || ''), 'muted'];
    return Utils.chip(v[0], v[1]);
  };
  Utils.chip = (text, variant) => Utils.h('span', { class: 'chip chip-' + (variant || 'muted'), text: text });

  Utils.avatarClass = function (name) {
    let h = 0;
    const s = String(name || '');
    for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
    return 'av-' + (h % 4);
  };
  Utils.avatar = function (name, extra) {
    const s = String(name || '?');
    return Utils.h('span', { class: 'avatar ' + Utils.avatarClass(s) + (extra ? ' ' + extra : ''),
      text: (Array.from(s)[0] || '?').toUpperCase() });
  };

  // Counter animation: 600 ms cubic ease-out with Brazilian digit grouping.
  Utils.animate = function (el, to) {
    if (!el) return;
    const target = Number(to);
    if (!isFinite(target) || typeof to === 'string' && to.trim() === '') { el.textContent = String(to); return; }
    const from = Number(el.dataset.value || 0) || 0;
    el.dataset.value = String(target);
    if (el.__anim) cancelAnimationFrame(el.__anim);
    if (from === target || document.hidden) { el.textContent = Utils.formatInt(target); return; }
    const t0 = performance.now();
    const step = (now) => {
      const p = Math.min(1, (now - t0) / 600);
      const e = 1 - Math.pow(1 - p, 3);
      el.textContent = Utils.formatInt(from + (target - from) * e);
      if (p < 1) el.__anim = requestAnimationFrame(step); else el.__anim = null;
    };
    el.__anim = requestAnimationFrame(step);
  };

  Utils.debounce = function (fn, ms) {
    let t = null;
    return function () {
      const args = arguments;
      clearTimeout(t);
      t = setTimeout(() => fn.apply(null, args), ms === undefined ? 250 : ms);
    };
  };

  // Busy button: disabled with a progress word; the returned function restores it.
  Utils.btnLoading = function (btn, label) {
    if (!btn) return function () {};
    const old = btn.textContent;
    const wasDisabled = btn.disabled;
    btn.disabled = true;
    btn.classList.add('is-busy');
    btn.textContent = label || 'Aguarde...';
    return function () {
      btn.disabled = wasDisabled;
      btn.classList.remove('is-busy');
      btn.textContent = old;
    };
  };

  Utils.lista = function (v, key) {
    if (Array.isArray(v)) return v;
    if (v && key && Array.isArray(v[key])) return v[key];
    return [];
  };

  // A setting's value from the settings answer (a value, or the object's "valor").
  Utils.cfg = function (cfg, key, def) {
    if (!cfg || cfg[key] === undefined || cfg[key] === null) return def === undefined ? '' : def;
    const v = cfg[key];
    if (typeof v === 'object') return v.valor === undefined || v.valor === null ? (def === undefined ? '' : def) : String(v.valor);
    return String(v);
  };

  Utils.randomPassword = function (len) {
    const chars = 'ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789';
    const out = [];
    const buf = new Uint32Array(len || 10);
    crypto.getRandomValues(buf);
    for (let i = 0; i < buf.length; i++) out.push(chars[buf[i] % chars.length]);
    return out.join('');
  };

  // Form helpers: a labelled field; the input keeps its name for Utils.val.
  Utils.field = function (label, input, hint) {
    return Utils.h('label', { class: 'form-field' }, Utils.h('span', { class: 'form-label', text: label }), input,
      hint ? Utils.h('small', { class: 'form-hint', text: hint }) : null);
  };
  Utils.input = function (name, props) {
    return Utils.h('input', Object.assign({ name: name, class: 'input', type: 'text', autocomplete: 'off' }, props || {}));
  };
  Utils.select = function (name, options, value) {
    const s = Utils.h('select', { name: name, class: 'input' });
    options.forEach((o) => s.appendChild(Utils.h('option', { value: o[0], text: o[1] })));
    if (value !== undefined) s.value = value;
    return s;
  };
  Utils.check = function (name, label, checked) {
    return Utils.h('label', { class: 'form-check' }, Utils.h('input', { type: 'checkbox', name: name, checked: !!checked }),
      Utils.h('span', { text: label }));
  };
  Utils.val = function (root, name) {
    const el = root.querySelector('[name="' + name + '"]');
    if (!el) return '';
    if (el.type === 'checkbox') return el.checked;
    return String(el.value || '').trim();
  };

  // ---------- Modal ----------
  const Modal = {};
  const stack = [];
  function layer() {
    let root = document.getElementById('modal-root');
    if (!root) { root = Utils.h('div', { id: 'modal-root' }); document.body.appendChild(root); }
    return root;
  }
  function openDialog(title, body, buttons, variant, onDismiss) {
    const overlay = Utils.h('div', { class: 'modal-overlay' });
    const box = Utils.h('div', { class: 'modal modal-' + (variant || 'info'), role: 'dialog', 'aria-modal': 'true' });
    const head = Utils.h('div', { class: 'modal-head' }, Utils.h('h3', { class: 'modal-title', text: title }));
    const foot = Utils.h('div', { class: 'modal-foot' });
    const entry = { overlay: overlay, onDismiss: onDismiss, closed: false };
    entry.close = function () {
      if (entry.closed) return;
      entry.closed = true;
      const i = stack.indexOf(entry);
      if (i >= 0) stack.splice(i, 1);
      overlay.remove();
    };
    buttons.forEach((b) => foot.appendChild(b(entry)));
    box.appendChild(head);
    box.appendChild(body);
    box.appendChild(foot);
    overlay.appendChild(box);
    overlay.addEventListener('mousedown', (e) => {
      if (e.target === overlay) { entry.close(); if (entry.onDismiss) entry.onDismiss(); }
    });
    layer().appendChild(overlay);
    stack.push(entry);
    const first = body.querySelector('input,select,textarea');
    // Focused at once: a delayed focus could move the caret while the user types.
    if (first) first.focus();
    return entry;
  }
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || !stack.length) return;
    const top = stack[stack.length - 1];
    top.close();
    if (top.onDismiss) top.onDismiss();
  });
  function textBody(message, detail) {
    const body = Utils.h('div', { class: 'modal-body' });
    if (message) body.appendChild(Utils.h('p', { class: 'modal-msg', text: message }));
    if (detail !== undefined && detail !== null && detail !== '') {
      body.appendChild(detail instanceof Node ? detail : Utils.h('pre', { class: 'modal-detail', text: String(detail) }));
    }
    return body;
  }
  Modal.confirm = function (o) {
    o = o || {};
    const body = textBody(o.message, o.detail);
    return openDialog(o.title || 'Confirmar', body, [
      (m) => Utils.h('button', { class: 'btn btn-secondary', type: 'button', text: o.cancelText || 'Cancelar',
        onclick: () => { m.close(); if (o.onCancel) o.onCancel(); } }),
      (m) => Utils.h('button', { class: 'btn ' + (o.variant === 'danger' ? 'btn-danger' : 'btn-primary') + ' modal-ok',
        type: 'button', text: o.confirmText || 'Confirmar',
        onclick: () => { m.close(); if (o.onConfirm) o.onConfirm(); } }),
    ], o.variant, o.onCancel);
  };
  Modal.alert = function (o) {
    o = o || {};
    const body = textBody(o.message, o.detail);
    return openDialog(o.title || 'Aviso', body, [
      (m) => Utils.h('button', { class: 'btn btn-primary modal-ok', type: 'button', text: o.buttonText || 'OK',
        onclick: () => { m.close(); if (o.onClose) o.onClose(); } }),
    ], o.variant, o.onClose);
  };
  // form({title, body (node or array), confirmText, onConfirm(body[, close, button])})
  Modal.form = function (o) {
    o = o || {};
    const body = Utils.h('div', { class: 'modal-body modal-form' });
    Utils.append(body, o.body);
    let entry = null;
    const okBtn = Utils.h('button', { class: 'btn ' + (o.variant === 'danger' ? 'btn-danger' : 'btn-primary') + ' modal-ok',
      type: 'button', text: o.confirmText || 'Salvar' });
    okBtn.addEventListener('click', () => {
      if (!o.onConfirm) { entry.close(); return; }
      if (o.onConfirm.length <= 1) { entry.close(); o.onConfirm(body); return; }
      o.onConfirm(body, entry.close, okBtn);
    });
    body.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && e.target.tagName === 'INPUT' && e.target.type !== 'checkbox') { e.preventDefault(); okBtn.click(); }
    });
    // cancelText null: a sheet that only shows things has its one button.
    const buttons = o.cancelText === null ? [] : [
      (m) => Utils.h('button', { class: 'btn btn-secondary', type: 'button', text: o.cancelText || 'Cancelar',
        onclick: () => { m.close(); if (o.onCancel) o.onCancel(); } })];
    buttons.push(() => okBtn);
    entry = openDialog(o.title || 'Formulário', body, buttons, o.variant, o.onCancel);
    entry.body = body;
    entry.button = okBtn;
    return entry;
  };
  Modal.toast = function (text, variant, duration) {
    let wrap = document.getElementById('toast-wrap');
    if (!wrap) { wrap = Utils.h('div', { id: 'toast-wrap' }); document.body.appendChild(wrap); }
    const t = Utils.h('div', { class: 'toast toast-' + (variant || 'info'), role: 'status', text: text });
    wrap.appendChild(t);
    setTimeout(() => { t.classList.add('toast-out'); setTimeout(() => t.remove(), 300); }, duration || 3200);
    return t;
  };
  Modal.closeAll = function () { while (stack.length) stack[stack.length - 1].close(); };

  // Runs an action's call with the button busy; a refusal shows the server's
  // text and keeps the dialog open; success closes it and returns the answer.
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
  Utils.warn = (text) => { Modal.toast(text, 'warn'); return false; };

  // ---------- Store ----------
  const statKeys = ['totalUsuarios', 'clientesAtivos', 'clientesInativos', 'novosHoje', 'onlineAgora', 'offlineRecente',
    'revendedores', 'totalRevendas', 'revendasAtivas', 'clientesGerenciados', 'totalRepresentantes', 'creditosTotal',
    'pctSSH', 'pctV2Ray', 'pctUDP'];
  const statTexts = ['dlHoje', 'ulHoje', 'dlTotal', 'ulTotal', 'picoSessoes', 'horarioPico', 'trafegoTotal'];
  function defaults() {
    const stats = {};
    statKeys.forEach((k) => { stats[k] = 0; });
    statTexts.forEach((k) => { stats[k] = ''; });
    return {
      stats: stats, trafico24h: [], topRevendedores: [], sessoes: [], clientes: [], revendas: [], representantes: [],
      planos: [], inadimplentes: [], transacoes: [],
      saude: [
        { label: 'CPU', valor: 0, unidade: '%' }, { label: 'RAM', valor: 0, unidade: '%' },
        { label: 'Disco', valor: 0, unidade: '%' }, { label: 'Rede', valor: 0, unidade: '%', texto: 'Online' },
      ],
      meta: { versao: '', uptime: '', os: '', bind: '' },
      financeiro: { totalPagamentos: 0, totalRecebido: 0, recebido30d: 0, recebidoHoje: 0, totalInadimplente: 0,
        clientesInadimplentes: 0, novosClientesMes: 0 },
      sistema: { nome: 'Tunnel Desk', maxDiasPlano: 31, maxConexoesPadrao: 1, pixChave: '', pixNome: '', pixTaxa: 0,
        pixGateway: 'proprio' },
    };
  }
  const DEFAULTS = defaults();
  const data = {};
  const subs = {};
  const anySubs = [];
  const Store = {
    get(key) { return Object.prototype.hasOwnProperty.call(data, key) ? data[key] : DEFAULTS[key]; },
    set(key, value) {
      data[key] = value;
      (subs[key] || []).forEach((fn) => { try { fn(value, key); } catch (e) { console.error(e); } });
      anySubs.forEach((fn) => { try { fn(key, value); } catch (e) { console.error(e); } });
    },
    patch(key, part) { Store.set(key, Object.assign({}, Store.get(key) || {}, part)); },
    subscribe(key, fn) {
      if (typeof key === 'function') { anySubs.push(key); return; }
      (subs[key] = subs[key] || []).push(fn);
    },
    async load() {
      let resp;
      try {
        resp = await fetch('/api/admin/dashboard', { credentials: 'same-origin' });
      } catch (e) {
        console.warn('dashboard:', e);
        resp = null;
      }
      if (resp && resp.status === 401) { window.location.href = '/login'; return new Promise(() => {}); }
      if (resp && resp.ok) {
        try {
          const obj = await resp.json();
          if (obj && typeof obj === 'object') Object.keys(obj).forEach((k) => Store.set(k, obj[k]));
        } catch (e) { console.warn('dashboard:', e); }
      } else if (resp) {
        console.warn('dashboard: HTTP ' + resp.status);
      }
      await Promise.all([
        API.saude().then((v) => { if (Array.isArray(v)) Store.set('saude', v); }).catch(() => {}),
        API.info().then((v) => { if (v && typeof v === 'object') Store.set('meta', v); }).catch(() => {}),
      ]);
    },
    async refresh(cb) { await Store.load(); if (cb) cb(); },
  };

  // Live counters and statistics marked in the document.
  Store.subscribe('stats', (stats) => {
    Utils.$$('[data-stat]').forEach((el) => {
      const v = stats ? stats[el.dataset.stat] : undefined;
      if (v === undefined || v === null) return;
      if (typeof v === 'number') Utils.animate(el, v); else el.textContent = String(v);
    });
  });
  Utils.setLive = function (count) {
    Utils.$$('[data-live="online"]').forEach((el) => Utils.animate(el, count));
    const st = Object.assign({}, Store.get('stats'));
    if (st.onlineAgora !== count) { st.onlineAgora = count; data.stats = st; }
  };
  // Sessions are counted, not rows: a "_udp" row belongs to its session.
  Utils.isUdpRow = (s) => /_udp$/.test(String(s && s.id || ''));
  Utils.countSessions = (list) => list.filter((s) => !Utils.isUdpRow(s)).length;
  // The session ids of a list of rows, each once, "_udp" rows by their session.
  Utils.sessionIds = function (rows) {
    const ids = [];
    rows.forEach((s) => {
      const id = String(s.id || '').replace(/_udp$/, '');
      if (id && ids.indexOf(id) < 0) ids.push(id);
    });
    return ids;
  };
  Utils.errText = (e) => (e && e.message) || String(e);

  // ---------- Logout ----------
  function logout() {
    Modal.confirm({
      title: 'Encerrar sessão', variant: 'danger', confirmText: 'Sair', cancelText: 'Cancelar',
      message: 'Deseja sair do painel administrativo? Será necessário fazer login novamente.',
      onConfirm: async () => {
        try { await fetch('/logout', { method: 'POST', credentials: 'same-origin' }); } catch (e) { /* ignored */ }
        window.location.href = '/login';
      },
    });
  }

  // ---------- Boot ----------
  const MOBILE_MAX = 768;
  const isMobile = () => window.innerWidth <= MOBILE_MAX;
  let startedMobile = null;
  async function boot() {
    startedMobile = isMobile();
    document.documentElement.dataset.mode = startedMobile ? 'mobile' : 'desktop';
    await Store.load();
    const mod = startedMobile ? window.AdminMobile : window.AdminDesktop;
    if (mod && mod.init) mod.init();
    window.addEventListener('resize', () => {
      if (isMobile() !== startedMobile) window.location.reload();
    });
  }

  window.Utils = Utils;
  window.Modal = Modal;
  window.Store = Store;
  window.AdminShell = { logout: logout, isMobile: isMobile, MOBILE_MAX: MOBILE_MAX };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else setTimeout(boot, 0);
})();
