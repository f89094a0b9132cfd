// Desktop module of the admin page (windows wider than 768 px): the shell
// (sidebar, topbar, polling), the shared state and data reads, and the small
// pieces every screen draws with. Each screen lives in its own file
// (adminDesktopPrincipal.js, adminDesktopAfiliados.js, adminDesktopComercial.js,
// adminDesktopFinanceiro.js, adminDesktopSistema.js; Máquinas is
// adminMaquinas.js), loaded after this one; each registers itself in
// AdminDesktop.screens and adds the forms the mobile module shares to
// AdminDesktop.forms. Every figure from the API, every action shows the answer.
'use strict';

(function () {
  const U = window.Utils;
  const h = U.h;
  const { POLL_MS, TICK_MS } = AdminShell.timing;

  const st = {
    sessoes: [], starts: {}, planos: [], pacotes: [], clientes: [], clientesFalhou: false,
    page: 1, busca: '', filtro: 'todos', protoFiltro: 'todos', sessaoSel: null, grupoSel: null,
    comercialTab: 'planos', migTimer: null, fin: null,
  };
  const tabsets = {};
  const screens = {};
  // Called after a change made through a form, so the mobile module (which
  // shares these forms) can redraw its own screens.
  const hooks = { changed: function () {} };

  // ---------- small pieces ----------
  function card(title, sub, kids, extra) {
    return h('div', { class: 'card' + (extra ? ' ' + extra : '') },
      title ? h('div', { class: 'card-head' }, h('div', null, h('h3', { class: 'card-title', text: title }),
        sub ? h('p', { class: 'card-sub', text: sub }) : null)) : null, kids);
  }
  function stat(label, key, ico, variant) {
    const v = h('div', { class: 'stat-value', text: '0' });
    if (key) v.dataset.stat = key;
    return { el: h('div', { class: 'stat-card stat-' + (variant || 'accent') },
      h('div', { class: 'stat-ico', text: ico || '•' }), h('div', null, v, h('div', { class: 'stat-label', text: label }))), value: v };
  }
  function statText(label, text, ico, variant) {
    return h('div', { class: 'stat-card stat-' + (variant || 'accent') }, h('div', { class: 'stat-ico', text: ico || '•' }),
      h('div', null, h('div', { class: 'stat-value', text: text }), h('div', { class: 'stat-label', text: label })));
  }
  function btn(text, cls, onclick, title) {
    return h('button', { type: 'button', class: 'btn ' + (cls || 'btn-secondary'), text: text, onclick: onclick, title: title });
  }
  function empty(text) { return h('div', { class: 'empty-state' }, h('span', { text: text })); }
  function pills(options, current, onpick) {
    const wrap = h('div', { class: 'filter-pills' });
    options.forEach((o) => {
      wrap.appendChild(h('button', { type: 'button', class: 'pill' + (o[0] === current ? ' active' : ''), text: o[1],
        onclick: (e) => {
          U.$$('.pill', wrap).forEach((p) => p.classList.remove('active'));
          e.currentTarget.classList.add('active');
          onpick(o[0]);
        } }));
    });
    return wrap;
  }
  // Inner tabs: a panel is drawn the first time it is opened. root: an element,
  // or the selector of one that is emptied first; list: [id, label, draw(panel)].
  function tabs(key, root, list, first) {
    if (typeof root === 'string') root = U.clear(U.$(root));
    list = list.map((t) => ({ id: t[0], label: t[1], draw: t[2] }));
    const bar = h('div', { class: 'tab-bar', role: 'tablist' });
    const panels = h('div', { class: 'tab-panels' });
    const set = { panels: {}, drawn: {}, list: list, active: null };
    list.forEach((t) => {
      const panel = h('div', { class: 'tab-panel', hidden: true });
      panel.dataset.tab = t.id;
      set.panels[t.id] = panel;
      panels.appendChild(panel);
      bar.appendChild(h('button', { type: 'button', class: 'tab-btn', text: t.label, role: 'tab',
        dataset: { tab: t.id }, onclick: () => set.show(t.id) }));
    });
    set.show = function (id) {
      set.active = id;
      U.$$('.tab-btn', bar).forEach((b) => b.classList.toggle('active', b.dataset.tab === id));
      Object.keys(set.panels).forEach((k) => { set.panels[k].hidden = k !== id; });
      if (!set.drawn[id]) { set.drawn[id] = true; set.redraw(id); }
      if (set.onshow) set.onshow(id);
    };
    set.redraw = function (id) {
      const t = list.find((x) => x.id === id);
      if (t && set.drawn[id]) t.draw(set.panels[id]);
    };
    root.appendChild(bar);
    root.appendChild(panels);
    tabsets[key] = set;
    set.show(first || list[0].id);
    return set;
  }
  function table(headers, rows) {
    return h('div', { class: 'table-wrap' }, h('table', { class: 'data-table' },
      h('thead', null, h('tr', null, headers.map((t) => h('th', { text: t })))), h('tbody', null, rows)));
  }
  function td(kid, cls) { return h('td', { class: cls }, kid); }
  // One hour of the 24-hour traffic chart: its bar scaled to the busiest hour,
  // with the hour below it when withLabel.
  function chartColumn(t, max, withLabel) {
    const px = Math.max(4, max > 0 ? Math.round((Number(t.valor) || 0) / max * 88) : 4);
    const col = h('span', { class: 'bc-bar' + (px >= 80 ? ' high' : px >= 50 ? ' mid' : '') });
    col.style.height = px + 'px';
    return h('div', { class: 'bc-col' }, col, withLabel ? h('span', { class: 'bc-label', text: t.hora }) : null);
  }
  function bar(pct, variant) {
    const p = Math.max(0, Math.min(100, Number(pct) || 0));
    const fill = h('span', { class: 'bar-fill' + (variant ? ' ' + variant : '') });
    fill.style.width = p + '%';
    return h('span', { class: 'bar' }, fill);
  }
  function timerEl(id) {
    const el = h('span', { class: 'sess-timer mono' });
    el.__sid = id;
    tickOne(el);
    return el;
  }
  function tickOne(el) {
    const t0 = st.starts[el.__sid];
    el.textContent = U.formatDuration(t0 ? (Date.now() - t0) / 1000 : 0);
  }
  function refuse(text) { return U.warn(text); }

  // ---------- sessions ----------
  function setSessoes(list) {
    st.sessoes = Array.isArray(list) ? list : [];
    const now = Date.now();
    const seen = {};
    st.sessoes.forEach((s) => {
      const id = String(s.id);
      seen[id] = true;
      if (st.starts[id]) return;
      const t = Date.parse(s.iniciada_em || '');
      st.starts[id] = isNaN(t) ? now - (Number(s.duracao_seg) || 0) * 1000 : t;
    });
    Object.keys(st.starts).forEach((id) => { if (!seen[id]) delete st.starts[id]; });
    U.setLive(U.countSessions(st.sessoes));
  }
  async function readSessoes() {
    try {
      const r = await API.listarSessoes();
      setSessoes(U.lista(r, 'sessoes'));
    } catch (e) { /* a failed read keeps the old list */ }
  }
  function grupos(list) {
    const map = new Map();
    list.forEach((s) => {
      const k = String(s.usuario || '');
      if (!map.has(k)) map.set(k, []);
      map.get(k).push(s);
    });
    return Array.from(map.entries()).map(([login, rows]) => ({ login: login, rows: rows }));
  }
  function endSessions(rows, label, after) {
    const ids = U.sessionIds(rows);
    Modal.confirm({
      title: ids.length > 1 ? 'Encerrar conexões' : 'Encerrar sessão', variant: 'danger', confirmText: 'Encerrar',
      message: ids.length > 1 ? 'Encerrar as ' + ids.length + ' conexões de ' + label + '?' : 'Encerrar a sessão de ' + label + '?',
      onConfirm: async () => {
        const results = await Promise.allSettled(ids.map((id) => API.encerrarSessao(id)));
        const fail = results.find((r) => r.status === 'rejected');
        if (fail) Modal.toast(U.errText(fail.reason), 'danger');
        else Modal.toast(ids.length > 1 ? 'Conexões encerradas' : 'Sessão encerrada', 'success');
        const gone = {};
        ids.forEach((id, i) => { if (results[i].status === 'fulfilled') gone[id] = true; });
        setSessoes(st.sessoes.filter((s) => !gone[String(s.id).replace(/_udp$/, '')]));
        if (after) after();
        redrawSessions();
        await readSessoes();
        redrawSessions();
      },
    });
  }

  function redrawSessions() {
    const set = tabsets.principal;
    if (!set) return;
    set.redraw('home');
    set.redraw('sessoes');
  }

  // ---------- shared reads ----------
  async function loadClientes() {
    try {
      st.clientes = U.lista(await API.listarClientes(), 'clientes');
      st.clientesFalhou = false;
    } catch (e) {
      st.clientes = U.lista(Store.get('clientes'));
      st.clientesFalhou = true;
    }
  }
  async function loadPlanos() {
    try { st.planos = U.lista(await API.listarPlanos(), 'planos'); } catch (e) { st.planos = []; }
  }
  async function readConfiguracoes() {
    try { Store.set('configuracoes', await API.listarConfiguracoes()); } catch (e) { /* left absent */ }
  }

  // ---------- shell ----------
  function wireSidebar() {
    U.$$('.sb-item').forEach((b) => {
      U.bindOnce(b, 'click', () => {
        U.$$('.sb-item').forEach((x) => x.classList.toggle('active', x === b));
        U.$$('.app-shell .screen').forEach((s) => { s.hidden = s.id !== b.dataset.target; s.classList.toggle('active', s.id === b.dataset.target); });
        U.$('#tb-title').textContent = b.dataset.title;
        U.$('#tb-subtitle').textContent = b.dataset.subtitle;
        window.scrollTo(0, 0);
        if (b.dataset.target === 'screen-principal') Store.refresh(() => { redrawSessions(); screens.principal.drawHealth(); });
      });
    });
    U.bindOnce(U.$('#sb-profile'), 'click', AdminShell.logout);
  }
  function fillMeta() {
    const meta = Store.get('meta') || {};
    const name = meta.usuario || meta.nome || 'admin';
    U.$('#sb-name').textContent = name;
    const ini = U.$('#sb-initial');
    ini.textContent = (Array.from(name)[0] || 'A').toUpperCase();
    ini.className = 'avatar ' + U.avatarClass(name);
    U.$$('.meta-versao').forEach((e) => { e.textContent = meta.versao || '—'; });
    U.$$('.meta-uptime').forEach((e) => { e.textContent = meta.uptime || '—'; });
  }
  async function poll() {
    await readSessoes();
    await Store.refresh();
    U.setLive(U.countSessions(st.sessoes));
    redrawSessions();
    screens.principal.drawHealth();
    fillMeta();
  }
  async function init() {
    wireSidebar();
    // The client list is the longest read: it starts first.
    st.clientesPending = loadClientes();
    await Promise.all([readConfiguracoes(), readSessoes()]);
    fillMeta();
    screens.principal.draw();
    screens.afiliados.draw();
    await Promise.all([screens.comercial.draw(), screens.financeiro.draw()]);
    screens.sistema.draw();
    setInterval(poll, POLL_MS);
    setInterval(() => U.$$('.app-shell .sess-timer').forEach(tickOne), TICK_MS);
    // Máquinas: drawn last (adminMaquinas.js).
    if (window.AdminMaquinas) window.AdminMaquinas.draw();
    document.documentElement.dataset.ready = 'desktop';
  }

  // A screen's file calls define(build): build(AdminDesktop, Utils, h, state)
  // returns {name, draw, forms, ...}; the screen is kept under its name and
  // its forms join the ones the mobile sheets share.
  function define(build) {
    const s = build(api, U, h, st);
    screens[s.name] = s;
    Object.assign(api.forms, s.forms || {});
  }

  const api = {
    init: init, define: define, state: st, hooks: hooks, tabsets: tabsets, screens: screens,
    // What every screen draws with, the shared reads and the session list.
    ui: { card, stat, statText, btn, empty, pills, tabs, table, td, chartColumn, bar, timerEl, tickOne, refuse, grupos,
      setSessoes, readSessoes, endSessions, redrawSessions, loadClientes, loadPlanos, readConfiguracoes },
    // The forms the mobile sheets share (same requests, same bodies, same checks).
    forms: { loadPlanos, loadClientes, endSessions, setSessoes, readSessoes, readConfiguracoes },
  };
  window.AdminDesktop = api;
})();
