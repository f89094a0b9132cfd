// Machines screen of the cluster: the stand-alone module Machines, with a
// desktop rendering (#screen-maquinas) and a mobile one (#m-maquinas), on
// the admin page's API, Modal and Utils and the machines screen's module
// (adminMachinesCore.js: figures, node pieces, field helpers). Every server
// text goes into the page as text, never as markup.
(function () {
  'use strict';
  const U = window.Utils;
  const h = U.h;
  const POLL_MS = 8000;
  const EVENT_TYPES = ['join', 'leave', 'sync', 'config', 'warn'];
  const EVENT_ICONS = { join: '✓', leave: '✕', sync: '⇄', config: '✎', warn: '⚠' };

  const st = {
    timer: null, nodes: [], events: [], metrics: {}, loadedNodes: false, failure: '',
    desktop: null, tipo: '', filter: 'todos', inited: false,
  };

  const M = window.MachinesCore;
  const { dash, pctClass, pctText, statusOf, metricBar, iconBtn, field, input, val, roleSelect, toggle } = M;
  const num = M.intOr;
  const checked = (body, name) => M.val(body, name) === true;
  const figures = (n) => M.figures(n, st.metrics);
  const statusBadge = M.statusChip;
  const roleBadge = (r) => M.roleBadge(r, true);
  const stats = (nodes, labels) => M.stats(nodes, st.metrics, labels);

  // ---------- figures ----------
  function addr(n) { return String(n.ip || '') + (n.port ? ':' + n.port : ''); }
  function duration(sec) {
    const s = Math.floor(Number(sec) || 0);
    if (!s || s <= 0) return dash;
    if (s < 60) return s + 's';
    if (s < 3600) return Math.floor(s / 60) + 'm';
    if (s < 86400) return Math.floor(s / 3600) + 'h';
    return Math.floor(s / 86400) + 'd';
  }
  const fmtDate = U.formatDate;
  const fmtHour = U.formatHour;
  // Replication events as the log panels show them.
  function eventRows(list) {
    return (list || []).map((e) => {
      const applied = Array.isArray(e.applied_nodes) ? e.applied_nodes.length : 0;
      return { type: 'sync', title: [e.event_type, e.entity_type].filter(Boolean).join(' · '), node: e.origin_node || '',
        detail: String(e.entity_id || '') + ' · ' + applied + ' node(s)', retry: Number(e.retry_count) || 0, date: e.created_at };
    });
  }

  // ---------- data ----------
  async function loadNodes() {
    try {
      const r = await API.listarMaquinas();
      st.nodes = (r && r.nodes) || [];
    } catch (e) {
      if (!st.loadedNodes) st.nodes = [];
    }
    st.loadedNodes = true;
    try {
      st.metrics = M.metricsMap(await API.get('/api/cluster/metrics'));
      st.failure = '';
    } catch (e) {
      // No running cluster: the figures stay absent; a failed start says why.
      st.failure = M.startFailure(e);
    }
    return st.nodes;
  }
  async function loadEvents(params) {
    try {
      const r = await API.listarEventosMaquinas(params || {});
      st.events = eventRows(r && r.events);
    } catch (e) { /* keeps the previous log */ }
    return st.events;
  }
  function reloadAll() {
    if (st.desktop) st.desktop.reload();
    if (isActive('m-maquinas')) renderMobile();
  }

  // ---------- dialogs ----------
  function addDialog() {
    M.formDialog({ title: '+ Adicionar Node', ok: 'Adicionar',
      body: M.fields([['Nome do node *', 'nome'], ['Role', roleSelect('node')], ['IP / Hostname *', 'ip'],
        ['Porta', 'porta', '', 'number', '9443'], ['Limite de carga', 'carga_limite', '', 'number', '100'], ['Versão (info)', 'versao']]),
      required: [['nome', 'Informe o nome do node.'], ['ip', 'Informe o IP.']],
      request: (body) => {
        const req = { nome: val(body, 'nome'), ip: val(body, 'ip'), porta: num(val(body, 'porta'), 9443), role: val(body, 'role') || 'node',
          carga_limite: num(val(body, 'carga_limite'), 100) };
        if (val(body, 'versao')) req.versao = val(body, 'versao');
        return req;
      },
      call: (req) => API.adicionarMaquina(req),
      done: (a, req) => {
        Modal.toast('Node ' + req.nome + ' adicionado.', 'success');
        M.nodeAdded(a, req.nome);
        reloadAll();
      } });
  }
  function editDialog(n) {
    M.formDialog({ title: 'Editar · ' + n.id, ok: 'Salvar',
      body: M.fields([['Nome do node *', 'nome', n.id], ['Role', roleSelect(n.role)], ['IP / Hostname', 'ip', n.ip],
        ['Porta', 'porta', n.port || 9443, 'number'], ['Versão', 'versao', n.version]]),
      required: [['nome', 'Informe o nome.']],
      request: (body) => {
        const req = { nome: val(body, 'nome'), role: val(body, 'role') || 'node' };
        if (val(body, 'ip')) req.ip = val(body, 'ip');
        if (val(body, 'porta')) req.porta = num(val(body, 'porta'), 9443);
        if (val(body, 'versao')) req.versao = val(body, 'versao');
        return req;
      },
      call: (req) => API.atualizarMaquina(n.id, req),
      done: () => { Modal.toast('Node atualizado.', 'success'); reloadAll(); } });
  }
  function cargaDialog(n) {
    const f = figures(n);
    const limit = (body) => num(val(body, 'carga_limite'), 0);
    M.formDialog({ title: 'Carga · ' + n.id, ok: 'Salvar',
      body: [field('Limite de conexões simultâneas', input('carga_limite', n.carga_limite || 100, 'number')),
        h('p', { class: 'maq-hint', text: 'Carga atual: ' + (f.sessions === null ? dash : f.sessions) + ' conexões' })],
      check: (body) => (limit(body) < 1 ? 'Informe um limite ≥ 1.' : null),
      request: (body) => ({ carga_limite: limit(body) }),
      call: (req) => API.setCargaMaquina(n.id, req),
      done: (a, req) => { Modal.toast('Limite de carga: ' + req.carga_limite + ' conexões.', 'success'); reloadAll(); } });
  }
  function initDialog() {
    M.formDialog({ title: 'Inicializar Cluster', ok: 'Inicializar',
      body: [...M.fields([['Nome do cluster *', 'nome'], ['Porta bind', 'porta', 9443, 'number'],
        ['Bind address', 'bind_addr', '0.0.0.0'], ['Secret compartilhado *', 'secret', '', 'password']]),
        toggle('sync_auto', 'Sincronização automática', true), toggle('tls', 'TLS intra-cluster', false),
        h('p', { class: 'maq-warn', text: 'Este servidor passa a ser a master do cluster; os outros nodes são adicionados depois.' })],
      required: [['nome', 'Informe o nome do cluster.']],
      check: (body) => (val(body, 'secret').length < 12 ? 'Secret mínimo 12 caracteres.' : null),
      request: (body) => ({ nome: val(body, 'nome'), porta: num(val(body, 'porta'), 9443), bind_addr: val(body, 'bind_addr') || '0.0.0.0',
        secret: val(body, 'secret'), sync_auto: checked(body, 'sync_auto'), tls: checked(body, 'tls') }),
      call: (req) => API.initCluster(req),
      done: (a) => { Modal.toast((a && a.mensagem) || 'Cluster inicializado.', 'success'); reloadAll(); } });
  }
  function removeDialog(n) {
    M.removeNode(n, 'Remover o node ' + n.id + ' (' + addr(n) + ') do cluster?', () => { Modal.toast('Node ' + n.id + ' removido.', 'success'); reloadAll(); });
  }
  async function syncNode(n, button) {
    const restore = button ? U.btnLoading(button, '…') : () => {};
    try {
      const r = await API.sincronizarMaquina(n.id);
      Modal.toast((r && r.mensagem) || (n.id + ' sincronizado.'), 'success');
    } catch (e) {
      Modal.toast(U.errText(e), 'danger');
    } finally { restore(); }
  }

  // ---------- desktop ----------
  // The cards of this screen: address with version, connections against the
  // limit, uptime and traffic, two labelled buttons and two icons.
  const CARD = {
    dataset: false,
    ident: 'node-ident',
    lines: (n) => [['node-addr mono', addr(n) + (n.version ? ' · v' + n.version : '')]],
    shield: true,
    counters: (n) => {
      const limit = Number(n.carga_limite) || 0;
      return [h('span', { class: 'node-conn' }, h('b', { text: dash }), ' / ' + (limit > 0 ? limit : '∞') + ' conexões'),
        h('span', null, 'uptime ', h('b', { text: dash })),
        h('span', null, '↓ ', h('b', { text: dash }), ' ↑ ', h('b', { text: dash }))];
    },
    actions: (n) => [h('button', { type: 'button', class: 'btn btn-secondary btn-sm', text: 'Sync', onclick: (e) => syncNode(n, e.currentTarget) }),
      h('button', { type: 'button', class: 'btn btn-secondary btn-sm', text: 'Carga', onclick: () => cargaDialog(n) }),
      iconBtn('✎', 'Editar', () => editDialog(n)), iconBtn('✕', 'Remover', () => removeDialog(n), 'danger')],
  };
  const nodeCard = (n) => M.nodeCard(n, figures(n), CARD);
  function skeletons() { return h('div', { class: 'maq-nodes-grid' }, [0, 1, 2].map(() => h('div', { class: 'node-card skeleton' }))); }
  function drawOverview(panel) {
    U.fill(panel, [stats(st.nodes, [['Nodes total', 'total'], ['Online', 'online', 'green'], ['Degradados', 'degraded', 'amber'],
      ['Sessões ativas', 'sessions', 'blue']]),
    st.nodes.length ? h('div', { class: 'maq-nodes-grid' }, st.nodes.map(nodeCard))
      : M.empty('Cluster vazio — adicione o primeiro node ou inicialize o cluster.')]);
  }
  function drawNodesTable(panel) {
    const rows = st.nodes.map((n) => {
      const f = figures(n);
      return h('tr', { dataset: { node: n.id } }, h('td', { class: 'node-name', text: n.id }), h('td', { class: 'mono', text: addr(n) }),
        h('td', null, roleBadge(n.role)), h('td', { class: f.cpu === null ? '' : pctClass(f.cpu), text: pctText(f.cpu) }),
        h('td', { class: f.ram === null ? '' : pctClass(f.ram), text: pctText(f.ram) }),
        h('td', { text: f.sessions === null ? dash : String(f.sessions) }), h('td', { text: dash }),
        h('td', null, statusBadge(n.status)),
        h('td', { class: 'maq-row-actions' }, iconBtn('⇄', 'Sync', (e) => syncNode(n, e.currentTarget)), iconBtn('⚖', 'Carga', () => cargaDialog(n)),
          iconBtn('✎', 'Editar', () => editDialog(n)), iconBtn('✕', 'Remover', () => removeDialog(n), 'danger')));
    });
    U.fill(panel, h('div', { class: 'card maq-table-card' },
      h('div', { class: 'card-head' }, h('h3', { class: 'card-title', text: 'Nodes do Cluster' }),
        h('span', { class: 'card-sub', text: st.nodes.length + ' node(s)' })),
      st.nodes.length ? M.table(['Node', 'Endereço', 'Role', 'CPU', 'RAM', 'Sessões', 'Uptime', 'Status', 'Ações'], rows) : M.empty('Cluster vazio')));
  }
  function eventBadge(type) { return h('span', { class: 'maq-event-type ' + type, text: (EVENT_ICONS[type] || '⇄') + ' ' + type }); }
  function drawEventsTable(panel) {
    const list = st.events.filter((e) => !st.tipo || e.type === st.tipo);
    const pills = h('div', { class: 'maq-pills' }, [['', 'Todos']].concat(EVENT_TYPES.map((t) => [t, t])).map((p) =>
      h('button', { type: 'button', class: 'pill' + (st.tipo === p[0] ? ' active' : ''), text: p[1],
        onclick: () => { st.tipo = p[0]; loadEvents().then(() => drawEventsTable(panel)); } })));
    const rows = list.map((e) => h('tr', { class: 'maq-event ' + e.type }, h('td', null, eventBadge(e.type)), h('td', { text: e.title }),
      h('td', { text: e.node }), h('td', null, e.detail, e.retry ? h('span', { class: 'maq-retry', text: '↻ ' + e.retry }) : null),
      h('td', { class: 'mono', text: fmtDate(e.date) })));
    U.fill(panel, h('div', { class: 'card' }, h('div', { class: 'card-head' }, h('h3', { class: 'card-title', text: 'Log de Eventos' }), pills),
      list.length ? M.table(['Tipo', 'Título', 'Node', 'Detalhe', 'Data'], rows) : M.empty('Nenhum evento registrado')));
  }
  const TABS = [
    { id: 'overview', label: 'Visão Geral', load: loadNodes, draw: drawOverview },
    { id: 'nodes', label: 'Nodes', load: loadNodes, draw: drawNodesTable },
    { id: 'events', label: 'Eventos', load: () => loadEvents(), draw: drawEventsTable },
  ];
  function renderDesktop() {
    const root = document.getElementById('screen-maquinas');
    if (!root) return;
    if (st.desktop && root.contains(st.desktop.el)) { st.desktop.reload(); return; }
    const panels = {};
    const d = { el: null, active: 'overview', panels: panels };
    const bar = M.tabBar('tab-bar maq-tabs', TABS.map((t) => [t.id, t.label]), null, (id) => d.show(id));
    TABS.forEach((t) => { panels[t.id] = h('div', { class: 'tab-panel', hidden: true, dataset: { tab: t.id } }); });
    d.show = function (id) {
      d.active = id;
      bar.select(id);
      Object.keys(panels).forEach((k) => { panels[k].hidden = k !== id; });
      d.reload();
    };
    d.reload = function () {
      const t = TABS.find((x) => x.id === d.active);
      if (!st.loadedNodes && t.id !== 'events') U.fill(panels[t.id], skeletons());
      return t.load().then(() => { U.fill(failBox, M.failureBanner(st.failure)); t.draw(panels[t.id]); });
    };
    d.redraw = function () {
      const t = TABS.find((x) => x.id === d.active);
      U.fill(failBox, M.failureBanner(st.failure));
      if (t.id !== 'events') t.draw(panels[t.id]);
    };
    const failBox = h('div', { class: 'maq-failure-slot' });
    d.el = h('div', { class: 'maq-screen' },
      h('div', { class: 'maq-hero' }, h('div', null, h('h2', { class: 'maq-title', text: 'Máquinas' }),
        h('p', { class: 'maq-sub', text: 'cluster VPN · nodes · topologia · eventos' })),
      h('div', { class: 'maq-hero-actions' }, h('button', { type: 'button', class: 'btn btn-secondary', text: 'Init Cluster', onclick: initDialog }),
        h('button', { type: 'button', class: 'btn btn-primary', text: 'Adicionar Node', onclick: addDialog }))),
      failBox, bar, h('div', { class: 'tab-panels' }, TABS.map((t) => panels[t.id])));
    st.desktop = d;
    U.fill(root, d.el);
    d.show('overview');
  }

  // ---------- mobile ----------
  function mobileCard(n) {
    const f = figures(n);
    const tile = (label, p) => h('div', { class: 'm-node-tile' }, h('span', { text: label }),
      h('b', { class: p === null ? '' : pctClass(p), text: pctText(p) }), metricBar('', p));
    return h('button', { type: 'button', class: 'm-node-card ' + statusOf(n.status).cls, onclick: () => nodeSheet(n) },
      h('div', { class: 'm-node-head' }, h('span', { class: 'm-node-ico', text: '▤' }),
        h('div', { class: 'node-ident' }, h('div', { class: 'node-name', text: n.id }),
          h('div', { class: 'node-addr mono', text: addr(n) + (n.version ? ' · v' + n.version : '') })),
        h('div', { class: 'node-badges' }, statusBadge(n.status), roleBadge(n.role))),
      h('div', { class: 'm-node-tiles' }, tile('CPU', f.cpu), tile('RAM', f.ram), tile('Carga', f.load)),
      h('div', { class: 'm-node-foot' }, h('span', { text: 'Sessões ' + (f.sessions === null ? dash : f.sessions) }),
        h('span', { text: '↓ ' + dash }), h('span', { text: 'Uptime ' + dash })));
  }
  function nodeSheet(n) {
    const f = figures(n);
    const later = (fn) => (close) => { close(); setTimeout(fn, 280); };
    let entry = null;
    const act = (text, fn, cls) => h('button', { type: 'button', class: 'btn ' + (cls || 'btn-secondary'), text: text, onclick: () => later(fn)(entry.close) });
    entry = Modal.form({ title: n.id, confirmText: 'Sincronizar agora',
      body: [h('div', { class: 'maq-sheet-figs' }, [['CPU', pctText(f.cpu)], ['RAM', pctText(f.ram)], ['Carga', pctText(f.load)]].map((x) =>
        h('div', null, h('b', { text: x[1] }), h('span', { text: x[0] })))),
      h('dl', { class: 'maq-sheet-details' }, [['Sessões ativas', f.sessions === null ? dash : String(f.sessions)],
        ['Carga', (f.sessions === null ? dash : f.sessions) + ' / ' + (n.carga_limite || '∞')], ['Download', dash], ['Upload', dash], ['Uptime', dash]]
        .map((x) => [h('dt', { text: x[0] }), h('dd', { text: x[1] })])),
      h('div', { class: 'maq-sheet-actions' }, act('Editar', () => editDialog(n)), act('Carga', () => cargaDialog(n)),
        act('Remover', () => removeDialog(n), 'btn-danger'))],
      onConfirm: async (body, close, button) => { await syncNode(n, button); close(); } });
  }
  function mobileList(box) {
    const f = st.filter;
    const list = st.nodes.filter((n) => f === 'todos' || (['online', 'offline', 'degraded'].indexOf(f) >= 0 ? n.status === f : n.role === f));
    U.fill(box, list.length ? list.map(mobileCard) : M.empty('Nenhum node "' + f + '"'));
  }
  function mobileEvents(box) {
    const list = st.events.slice(0, 12);
    U.fill(box, list.length ? list.map((e) => h('div', { class: 'maq-event ' + e.type },
      h('span', { class: 'maq-event-ico', text: EVENT_ICONS[e.type] || '⇄' }),
      h('div', { class: 'maq-event-body' }, h('b', { text: e.title || e.type }), h('span', { text: e.node + ' · ' + e.detail })),
      h('span', { class: 'mono', text: fmtHour(e.date) }))) : M.empty('Nenhum evento registrado'));
  }
  function renderMobile() {
    const root = document.getElementById('m-maquinas');
    if (!root) return;
    const statsBox = h('div', { class: 'm-maq-stats' });
    const listBox = h('div', { class: 'm-node-list' });
    const eventsBox = h('div', { class: 'm-maq-events' });
    const failBox = h('div', { class: 'maq-failure-slot' });
    const pills = h('div', { class: 'maq-pills' }, ['todos', 'online', 'offline', 'degraded', 'master', 'node'].map((p) =>
      h('button', { type: 'button', class: 'pill' + (st.filter === p ? ' active' : ''), text: p === 'todos' ? 'Todos' : p,
        onclick: (e) => { st.filter = p; U.$$('.pill', pills).forEach((b) => b.classList.toggle('active', b === e.currentTarget)); mobileList(listBox); } })));
    U.fill(root, h('div', { class: 'm-maq' },
      h('div', { class: 'm-maq-head' }, h('div', null, h('h2', { class: 'maq-title', text: 'Máquinas' }), h('p', { class: 'maq-sub', text: 'cluster · nodes · eventos' })),
        h('div', { class: 'm-maq-actions' }, h('button', { type: 'button', class: 'm-round-btn', text: '⚙', title: 'Inicializar cluster', 'aria-label': 'Inicializar cluster', onclick: initDialog }),
          h('button', { type: 'button', class: 'm-round-btn', text: '+', title: 'Adicionar node', 'aria-label': 'Adicionar node', onclick: addDialog }))),
      failBox, statsBox, pills, listBox, h('h3', { class: 'm-maq-section', text: 'Eventos Recentes' }), eventsBox));
    root.__maq = { stats: statsBox, list: listBox, failure: failBox };
    return Promise.all([loadNodes(), loadEvents({ limit: 15 })]).then(() => {
      U.fill(failBox, M.failureBanner(st.failure));
      drawMobileStats(statsBox);
      mobileList(listBox);
      mobileEvents(eventsBox);
    });
  }
  function drawMobileStats(box) {
    U.fill(box, stats(st.nodes, [['Nodes', 'total'], ['Online', 'online', 'green'], ['Sessões', 'sessions', 'blue'], ['Degradados', 'degraded', 'amber']]));
  }

  // ---------- polling ----------
  function isActive(id) { const el = document.getElementById(id); return !!(el && el.classList.contains('active')); }
  function setBadge() {
    const nav = document.querySelector('.sb-item[data-target="screen-maquinas"] .sb-badge');
    if (nav) nav.textContent = String(st.nodes.filter((n) => n.status === 'online').length);
  }
  async function poll() {
    const desk = isActive('screen-maquinas');
    const mob = isActive('m-maquinas');
    if (!desk && !mob) return;
    await loadNodes();
    if (desk && st.desktop) st.desktop.redraw();
    const m = document.getElementById('m-maquinas');
    if (mob && m && m.__maq) { U.fill(m.__maq.failure, M.failureBanner(st.failure)); drawMobileStats(m.__maq.stats); mobileList(m.__maq.list); }
    setBadge();
  }

  function init() {
    if (st.inited) return;
    st.inited = true;
    // The skeleton-pulse animation lives in /css/screens/index.css (inline styles are refused by the page's policy).
    document.documentElement.classList.add('maq-ready');
    const nav = document.querySelector('.sb-item[data-target="screen-maquinas"]');
    // Added beside the page's own navigation listeners (never replacing them).
    if (nav) nav.addEventListener('click', () => requestAnimationFrame(renderDesktop));
    const mnav = document.querySelector('.bn-item[data-target="m-maquinas"]');
    if (mnav) mnav.addEventListener('click', () => requestAnimationFrame(renderMobile));
    st.timer = setInterval(poll, POLL_MS);
  }

  window.Machines = { init: init, renderDesktop: renderDesktop, renderMobile: renderMobile, POLL_MS: POLL_MS, _duration: duration, _pctClass: pctClass };
})();
