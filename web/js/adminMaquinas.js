// Máquinas screen of the admin page's desktop layout (#screen-maquinas): the
// cluster's nodes with their metrics, the replication events, and the
// cluster's initialisation, pre-registration and node actions. Drawn by the
// desktop script at start and after every change, with the machines screen's
// module (adminMachinesCore.js). Server texts go into the page as text only.
(function () {
  'use strict';
  const U = window.Utils;
  const h = U.h;
  const st = { nodes: [], events: [], metrics: {}, tab: 'geral', failure: '' };

  const M = window.MachinesCore;
  const { dash, statusChip, iconBtn: ibtn, field: fieldOf, input: inp, val: v, roleSelect: roleSel, toggle: check,
    intOr, randomSecret } = M;
  const role = (r) => M.roleBadge(r, false);
  const on = (body, name) => M.val(body, name) === true;
  const merged = (n) => M.figures(n, st.metrics);

  // ---------- data ----------
  async function readAll() {
    const [nodes, events, metrics] = await Promise.allSettled([API.listarMaquinas(),
      API.listarEventosMaquinas({ limit: 20 }), API.getMetricsCluster()]);
    st.nodes = nodes.status === 'fulfilled' ? (nodes.value && nodes.value.nodes) || [] : [];
    st.events = events.status === 'fulfilled' ? ((events.value && events.value.events) || []).slice(0, 20) : [];
    st.metrics = metrics.status === 'fulfilled' ? M.metricsMap(metrics.value) : {};
    // Without a running cluster the metrics are refused, with the reason
    // when this server's cluster start failed.
    st.failure = metrics.status === 'fulfilled' ? '' : M.startFailure(metrics.reason);
    return nodes.status === 'fulfilled' ? null : nodes.reason;
  }

  // The cards of this screen: address and health port, version, limit pill and an icon per action.
  const CARD = {
    dataset: true,
    lines: (n) => {
      const port = Number(n.port) || 9443;
      return [['node-addr mono', (n.ip || '') + ':' + port + ' · health :' + (port + 1)], ['node-addr', 'versão ' + (n.version || dash)]];
    },
    shield: false,
    counters: (n, f) => [h('span', { class: 'maq-limit-pill', text: 'limite ' + (f.limit || '∞') }), h('span', null, 'health ', h('b', { class: 'maq-health', text: dash }))],
    actions: (n) => [ibtn('⇄', 'Sincronizar', () => sync(n)), ibtn('♥', 'Health check', (e) => health(n, e.currentTarget)),
      ibtn('⚖', 'Limite de carga', () => carga(n)), ibtn('✎', 'Editar', () => edit(n)), ibtn('IP', 'Copiar IP', () => copyIP(n)),
      ibtn('✕', 'Remover', () => remove(n), 'danger')],
  };
  const nodeCard = (n) => M.nodeCard(n, merged(n), CARD);
  function topology() {
    const master = st.nodes.find((n) => n.role === 'master');
    const others = st.nodes.filter((n) => n !== master);
    return h('div', { class: 'maq-topo maq-topo-compact' },
      master ? h('div', { class: 'maq-topo-master' }, role('master'), h('b', { text: master.id })) : null,
      h('div', { class: 'maq-topo-row' }, others.map((n) => h('span', { class: 'maq-topo-item' }, statusChip(n.status), h('span', { text: n.id })))));
  }
  function eventsTable(list) {
    if (!list.length) return M.empty('Nenhum evento registrado');
    return M.table(['Evento', 'Entidade', 'Origem', 'Aplicado em', 'Tentativas', 'Data'],
      list.map((e) => h('tr', null, h('td', { text: e.event_type }), h('td', { class: 'mono', text: e.entity_type + ' · ' + e.entity_id }),
        h('td', { text: e.origin_node }), h('td', { text: (e.applied_nodes || []).join(', ') || dash }), h('td', { text: String(e.retry_count || 0) }),
        h('td', { class: 'mono', text: new Date(e.created_at).toLocaleString('pt-BR') }))));
  }
  function summary() {
    return M.stats(st.nodes, st.metrics, [['Nodes', 'total'], ['Online', 'online', 'green'], ['Offline', 'offline', 'amber'], ['Sessões', 'sessions', 'blue']]);
  }

  // ---------- drawing ----------
  async function draw() {
    const root = document.getElementById('screen-maquinas');
    if (!root) return;
    const fail = await readAll();
    const badge = document.getElementById('badge-maquinas');
    if (badge) badge.textContent = st.nodes.length ? String(st.nodes.filter((n) => n.status === 'online').length) : '';
    const panel = h('div', { class: 'maq-panel' });
    const tabs = [['geral', 'Visão Geral'], ['nodes', 'Nodes (' + st.nodes.length + ')'], ['eventos', 'Eventos']];
    const bar = M.tabBar('tab-bar', tabs, st.tab, (id) => show(id),
      st.nodes.length ? h('button', { type: 'button', class: 'btn btn-primary btn-sm maq-tab-action', text: '+ Adicionar', onclick: add })
        : h('button', { type: 'button', class: 'btn btn-primary btn-sm maq-tab-action', text: 'Inicializar', onclick: init }));
    function show(id) {
      st.tab = id;
      bar.select(id);
      if (id === 'geral') {
        U.fill(panel, st.nodes.length ? [summary(), topology(), h('h3', { class: 'm-maq-section', text: 'Eventos recentes' }), eventsTable(st.events)]
          : M.empty(fail ? U.errText(fail) : 'Nenhuma máquina no cluster.'));
      } else if (id === 'nodes') {
        API.listarMaquinas().then((r) => { st.nodes = (r && r.nodes) || []; }, () => {}).then(() => {
          if (st.tab === 'nodes') U.fill(panel, st.nodes.length ? h('div', { class: 'maq-nodes-grid' }, st.nodes.map(nodeCard)) : M.empty('Nenhuma máquina no cluster.'));
        });
      } else {
        API.listarEventosMaquinas({ limit: 50 }).then((r) => ((r && r.events) || []).slice(0, 50), () => st.events).then((list) => {
          if (st.tab === 'eventos') U.fill(panel, eventsTable(list));
        });
      }
    }
    U.fill(root, h('div', { class: 'maq-screen' }, M.failureBanner(st.failure), bar, panel));
    show(st.tab);
  }

  // ---------- actions ----------
  function after() { return draw(); }
  function restartCountdown(msg) {
    let left = 10;
    const count = h('b', { text: String(left) });
    Modal.alert({ title: 'Reiniciando o serviço', message: msg || '', detail: h('p', null, 'Recarregando em ', count, ' s…'), buttonText: 'Recarregar agora',
      onClose: () => window.location.reload() });
    const t = setInterval(() => {
      left -= 1;
      count.textContent = String(left);
      if (left <= 0) { clearInterval(t); window.location.reload(); }
    }, 1000);
  }
  // The master's CA fingerprint as typed or pasted (openssl prints it in
  // upper case with colons): 64 lower-case hex digits, '' when none was
  // given, null when it is not a SHA-256 fingerprint.
  function caPin(text) {
    const pin = String(text || '').replace(/[\s:]/g, '').toLowerCase();
    if (!pin) return '';
    return /^[0-9a-f]{64}$/.test(pin) ? pin : null;
  }
  function init() {
    const secret = inp('secret', randomSecret());
    const master = h('div', { class: 'maq-init' }, M.fields([['Nome do cluster *', 'nome'], ['Porta mTLS', 'porta', 9443, 'number'],
      ['Bind address', 'bind_addr', '0.0.0.0'], ['Secret *', secret]]),
      h('button', { type: 'button', class: 'btn btn-secondary btn-sm', text: 'Gerar outro secret', onclick: () => { secret.value = randomSecret(); } }),
      check('sync_auto', 'Sincronização automática', true), check('tls', 'TLS', false));
    const worker = h('div', { class: 'maq-init', hidden: true }, M.fields([['Nome do node *', 'node_id'], ['IP da master *', 'master_ip'],
      ['Porta mTLS da master', 'master_port', 9443, 'number'], ['Secret *', 'w_secret', '', 'password'],
      ['Limite de carga', 'carga_limite', 100, 'number']]),
      fieldOf('Fingerprint do CA da master', inp('master_ca_sha256', '', 'text', 'SHA-256 do CA, 64 dígitos hex'),
        'O que a master mostra ao adicionar este node. Em branco, o node entra sem conferir o certificado da master.'),
      check('sync_users', 'Sincronizar usuários', true));
    const kind = h('select', { class: 'input', name: 'papel' }, h('option', { value: 'master', text: 'Master' }), h('option', { value: 'node', text: 'Worker' }));
    kind.addEventListener('change', () => { master.hidden = kind.value !== 'master'; worker.hidden = kind.value === 'master'; });
    Modal.form({ title: 'Inicializar cluster', confirmText: 'Inicializar', body: [fieldOf('Este servidor será', kind), master, worker],
      onConfirm: async (body, close, button) => {
        let call;
        if (kind.value === 'master') {
          if (!v(body, 'nome')) return U.warn('Informe o nome do cluster.');
          if (v(body, 'secret').length < 12) return U.warn('Secret mínimo 12 caracteres.');
          const req = { nome: v(body, 'nome'), porta: intOr(v(body, 'porta'), 9443), bind_addr: v(body, 'bind_addr') || '0.0.0.0',
            secret: v(body, 'secret'), sync_auto: on(body, 'sync_auto'), tls: on(body, 'tls') };
          call = () => API.initCluster(req);
        } else {
          if (!v(body, 'node_id')) return U.warn('Informe o nome do node.');
          if (!v(body, 'master_ip')) return U.warn('Informe o IP da master.');
          if (v(body, 'w_secret').length < 12) return U.warn('Secret mínimo 12 caracteres.');
          const pin = caPin(v(body, 'master_ca_sha256'));
          if (pin === null) return U.warn('Fingerprint do CA inválido: são 64 dígitos hexadecimais (SHA-256).');
          const req = { node_id: v(body, 'node_id'), master_ip: v(body, 'master_ip'), master_port: intOr(v(body, 'master_port'), 9443),
            carga_limite: intOr(v(body, 'carga_limite'), 100), sync_users: on(body, 'sync_users'), secret: v(body, 'w_secret') };
          if (pin) req.master_ca_sha256 = pin;
          call = () => API.initNode(req);
        }
        const r = await U.run(button, call, close);
        if (r.ok) restartCountdown(r.value && r.value.mensagem);
      } });
  }
  function add() {
    M.formDialog({ title: 'Adicionar node', ok: 'Adicionar',
      body: M.fields([['Nome *', 'nome'], ['IP *', 'ip'], ['Role', roleSel('node')], ['Porta', 'porta', 9443, 'number'],
        ['Limite de carga', 'carga_limite', 100, 'number'], ['Versão', 'versao']]),
      required: [['nome', 'Informe o nome do node.'], ['ip', 'Informe o IP.']],
      request: (body) => {
        const req = { nome: v(body, 'nome'), ip: v(body, 'ip'), role: v(body, 'role'), porta: intOr(v(body, 'porta'), 9443),
          carga_limite: intOr(v(body, 'carga_limite'), 100) };
        if (v(body, 'versao')) req.versao = v(body, 'versao');
        return req;
      },
      call: (req) => API.adicionarMaquina(req),
      done: (a, req) => {
        M.nodeAdded(a, req.nome);
        after();
      } });
  }
  function sync(n) {
    Modal.confirm({ title: 'Sincronizar node', message: 'Sincronizar o node ' + n.id + '?', confirmText: 'Sincronizar',
      onConfirm: () => API.sincronizarMaquina(n.id).then((r) => Modal.toast((r && r.mensagem) || 'Sincronização solicitada', 'success'),
        (e) => Modal.toast(U.errText(e), 'danger')) });
  }
  // The direct /health read of the node is refused by the page's
  // connect-src policy; the status shown is the node list's.
  function health(n, btn) {
    const card = btn.closest('.node-card');
    const out = card && card.querySelector('.maq-health');
    if (out) out.textContent = dash;
    Modal.alert({ title: 'Health · ' + n.id, message: 'Verificação direta indisponível no painel (—).',
      detail: 'node ' + n.id + ' · status ' + (n.status || dash) + ' · role ' + (n.role || dash) + ' · term ' + (n.term === undefined ? dash : n.term) });
  }
  function carga(n) {
    const val = h('b', { text: String(n.carga_limite || 100) });
    const range = h('input', { type: 'range', name: 'carga_limite', min: '1', max: '2000', value: String(Math.min(2000, Math.max(1, n.carga_limite || 100))), class: 'maq-range' });
    range.addEventListener('input', () => { val.textContent = range.value; });
    M.formDialog({ title: 'Limite de carga · ' + n.id, ok: 'Salvar', body: [fieldOf('Conexões simultâneas', range), h('p', { class: 'maq-hint' }, 'Limite: ', val)],
      request: () => ({ carga_limite: intOr(range.value, 100) }),
      call: (req) => API.setCargaMaquina(n.id, req),
      done: (a) => { Modal.toast((a && a.mensagem) || 'Carga atualizada', 'success'); after(); } });
  }
  function edit(n) {
    M.formDialog({ title: 'Editar · ' + n.id, ok: 'Salvar',
      body: M.fields([['Nome *', 'nome', n.id], ['Role', roleSel(n.role)], ['IP ou host', 'ip', n.ip],
        ['Porta', 'porta', n.port || 9443, 'number'], ['Versão', 'versao', n.version]]),
      required: [['nome', 'Informe o nome.']],
      request: (body) => ({ nome: v(body, 'nome'), role: v(body, 'role'), ip: v(body, 'ip'), porta: intOr(v(body, 'porta'), 9443), versao: v(body, 'versao') }),
      call: (req) => API.atualizarMaquina(n.id, req),
      done: (a) => { Modal.toast((a && a.mensagem) || 'Node atualizado', 'success'); after(); } });
  }
  function remove(n) {
    M.removeNode(n, 'Remover o node ' + n.id + ' (' + (n.ip || '') + ') do cluster?',
      (r) => { Modal.toast((r && r.mensagem) || 'Node removido', 'success'); after(); });
  }
  function copyIP(n) {
    const done = () => Modal.toast('IP copiado', 'success');
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(String(n.ip || '')).then(done, () => Modal.toast(String(n.ip || ''), 'info'));
    else Modal.toast(String(n.ip || ''), 'info');
  }

  window.AdminMaquinas = { draw: draw };
})();
