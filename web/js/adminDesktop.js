// Desktop module of the admin page (windows wider than 768 px): six screens
// with inner tabs; every figure from the API, every action shows the answer.
'use strict';

(function () {
  const U = window.Utils;
  const h = U.h;
  const POLL_MS = 5000;
  const TICK_MS = 1000;
  const MIGRATION_POLL_MS = 3000;
  const HOME_SESSIONS = 4;
  const PAGE_SIZE = 50;

  const st = {
    sessoes: [], starts: {}, planos: [], pacotes: [], clientes: [], clientesFalhou: false,
    page: 1, busca: '', filtro: 'todos', protoFiltro: 'todos', sessaoSel: null, grupoSel: null,
    comercialTab: 'planos', migTimer: null, fin: null,
  };
  const tabsets = {};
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
  // Inner tabs: a panel is drawn the first time it is opened.
  function tabs(key, root, list, first) {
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

  // ---------- Principal ----------
  function drawPrincipal() {
    const root = U.clear(U.$('#screen-principal'));
    tabs('principal', root, [
      { id: 'home', label: 'Home', draw: drawHome },
      { id: 'sessoes', label: 'Sessões', draw: drawSessoesTab },
    ]);
  }
  function drawHome(panel) {
    const stats = Store.get('stats') || {};
    const counters = [stat('Total Usuários', 'totalUsuarios', '◎'), stat('Clientes Ativos', 'clientesAtivos', '✓', 'green'),
      stat('Online Agora', null, '◉', 'blue'), stat('Novos Hoje', 'novosHoje', '+', 'amber')];
    counters[2].value.dataset.live = 'online';
    ['totalUsuarios', 'clientesAtivos', null, 'novosHoje'].forEach((k, i) => {
      U.animate(counters[i].value, k ? Number(stats[k]) || 0 : U.countSessions(st.sessoes));
    });
    // Traffic over 24 hours.
    const traf = U.lista(Store.get('trafico24h'));
    const max = traf.reduce((m, t) => Math.max(m, Number(t.valor) || 0), 0);
    const chart = h('div', { class: 'bar-chart' });
    if (!traf.length) chart.appendChild(empty('sem dados'));
    traf.forEach((t) => {
      const px = Math.max(4, max > 0 ? Math.round((Number(t.valor) || 0) / max * 88) : 4);
      const col = h('span', { class: 'bc-bar' + (px >= 80 ? ' high' : px >= 50 ? ' mid' : '')});
      col.style.height = px + 'px';
      chart.appendChild(h('div', { class: 'bc-col' }, col, h('span', { class: 'bc-label', text: t.hora })));
    });
    const trafCard = card('Tráfego 24h', 'sessões iniciadas por hora', [
      h('div', { class: 'traffic-facts' },
        h('span', null, 'Total ', h('strong', { text: stats.trafegoTotal || '0 B' })),
        h('span', null, 'Pico ', h('strong', { text: String(stats.picoSessoes || '0') })),
        h('span', null, 'Horário ', h('strong', { text: stats.horarioPico || '—' }))),
      chart]);
    const recent = st.sessoes.filter((s) => !U.isUdpRow(s)).slice(0, HOME_SESSIONS);
    const sessCard = card('Sessões Recentes', null, recent.length ? table(['Cliente', 'IP', 'Protocolo', 'Duração', 'Banda', 'Status'],
      recent.map((s) => h('tr', null, td(h('strong', { text: s.usuario })), td(s.ip, 'mono'), td(U.chip(s.protocolo, 'blue')),
        td(timerEl(String(s.id))), td(h('span', { class: 'dlul' }, '↓ ' + (s.dl || '0 B') + ' ↑ ' + (s.ul || '0 B'))),
        td(U.chip('Ativo', 'green'))))) : empty('Nenhuma sessão ativa no momento'));
    const top = U.lista(Store.get('topRevendedores')).slice(0, 3);
    const topCard = card('Top Revendas', null, top.length ? h('div', { class: 'rank-list' }, top.map((r) =>
      h('div', { class: 'rank-row' }, U.avatar(r.nome), h('span', { class: 'rank-name', text: r.nome }), bar(r.pct),
        h('span', { class: 'rank-val', text: String(r.users) })))) : empty('Nenhuma revenda'));
    U.fill(panel, [
      h('div', { class: 'grid grid-4' }, counters.map((c) => c.el)),
      h('div', { class: 'grid grid-60-40' }, trafCard, card('Sistema', 'saúde do servidor', h('div', { id: 'health-list', class: 'health-list' }))),
      h('div', { class: 'grid grid-70-30' }, sessCard, topCard),
    ]);
    drawHealth();
  }
  function drawHealth() {
    const el = U.$('#health-list');
    if (!el) return;
    const list = U.lista(Store.get('saude'));
    U.fill(el, list.map((g) => {
      const v = Number(g.valor) || 0;
      return h('div', { class: 'health-row' }, h('span', { class: 'health-label', text: g.label }),
        bar(v, g.texto ? (v > 0 ? 'ok' : 'danger') : v > 85 ? 'warn' : ''), h('span', { class: 'health-val mono', text: g.texto ? g.texto : v + (g.unidade || '%') }));
    }));
  }
  function drawSessoesTab(panel) {
    const filtered = st.sessoes.filter((s) => st.protoFiltro === 'todos' ||
      String(s.protocolo || '').toLowerCase() === st.protoFiltro);
    const gs = grupos(filtered);
    const list = h('div', { class: 'session-groups' });
    if (!gs.length) list.appendChild(empty('Nenhuma sessão ativa'));
    gs.forEach((g) => {
      const first = g.rows.find((s) => !U.isUdpRow(s)) || g.rows[0];
      const protos = Array.from(new Set(g.rows.map((s) => s.protocolo)));
      const dl = g.rows.reduce((a, s) => a + (Number(s.dl_bytes) || 0), 0);
      const ul = g.rows.reduce((a, s) => a + (Number(s.ul_bytes) || 0), 0);
      const n = U.sessionIds(g.rows).length;
      list.appendChild(h('div', { class: 'session-card' + (st.grupoSel === g.login ? ' selected' : ''), tabIndex: 0,
        onclick: () => { st.grupoSel = g.login; st.sessaoSel = String(first.id); drawSessoesTab(panel); } },
        U.avatar(g.login), h('div', { class: 'sc-main' }, h('strong', { text: g.login }),
          h('div', { class: 'sc-meta' }, protos.map((p) => U.chip(p, 'blue')), h('span', { class: 'mono', text: first.ip }),
            h('span', { text: n + (n === 1 ? ' conexão' : ' conexões') }))),
        h('div', { class: 'sc-side' }, timerEl(String(first.id)),
          h('span', { class: 'dlul', text: '↓ ' + U.formatBytes(dl) + ' ↑ ' + U.formatBytes(ul) }))));
    });
    let detail = empty('Selecione uma sessão');
    const g = gs.find((x) => x.login === st.grupoSel);
    if (g) {
      const s = g.rows.find((x) => String(x.id) === st.sessaoSel) || g.rows[0];
      const row = (k, v) => h('div', { class: 'kv' }, h('span', { text: k }), h('strong', { text: v }));
      const port = String(s.ip || '').split(':')[1] || '—';
      detail = card('Detalhes', null, [
        row('Login', s.usuario), row('Protocolo', s.protocolo), h('div', { class: 'kv' }, h('span', { text: 'Tempo' }), timerEl(String(s.id))),
        row('IP', s.ip), row('Porta', port), row('Plano', s.plano || 'Sem plano'), row('Servidor', (Store.get('meta') || {}).bind || '—'),
        row('Download', s.dl || '0 B'), row('Upload', s.ul || '0 B'),
        h('div', { class: 'btn-row' },
          btn('Encerrar sessão', 'btn-danger btn-sm', () => endSessions([s], s.usuario)),
          U.sessionIds(g.rows).length > 1 ? btn('Encerrar todas (' + U.sessionIds(g.rows).length + ')', 'btn-danger btn-sm',
            () => endSessions(g.rows, g.login)) : null),
      ]);
    }
    U.fill(panel, [
      pills([['todos', 'Todos'], ['ssh', 'SSH'], ['v2ray', 'V2Ray'], ['udp', 'UDP']], st.protoFiltro, (p) => {
        st.protoFiltro = p; drawSessoesTab(panel);
      }),
      h('div', { class: 'grid grid-1-340' }, list, detail),
    ]);
  }
  function redrawSessions() {
    const set = tabsets.principal;
    if (!set) return;
    set.redraw('home');
    set.redraw('sessoes');
  }

  // ---------- Afiliados ----------
  function drawAfiliados() {
    const root = U.clear(U.$('#screen-afiliados'));
    tabs('afiliados', root, [
      { id: 'clientes', label: 'Clientes', draw: drawClientesTab },
      { id: 'revendas', label: 'Revendas', draw: drawRevendasTab },
      { id: 'representantes', label: 'Representantes', draw: drawRepresentantesTab },
    ]);
  }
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
  function drawClientesTab(panel) {
    const counters = [stat('Total', 'totalUsuarios', '◎'), stat('Ativos', 'clientesAtivos', '✓', 'green'),
      stat('Inativos', 'clientesInativos', '✕', 'red'), stat('Novos Hoje', 'novosHoje', '+', 'amber')];
    const s = Store.get('stats') || {};
    ['totalUsuarios', 'clientesAtivos', 'clientesInativos', 'novosHoje'].forEach((k, i) => U.animate(counters[i].value, Number(s[k]) || 0));
    const search = h('input', { class: 'input search-box', type: 'search', placeholder: 'Buscar nome, login ou plano...', value: st.busca });
    const listBox = h('div', { class: 'clientes-list' });
    search.addEventListener('input', U.debounce(() => { st.busca = search.value; st.page = 1; drawClientesList(listBox); }, 250));
    U.fill(panel, [
      h('div', { class: 'grid grid-4' }, counters.map((c) => c.el)),
      h('div', { class: 'toolbar' }, search,
        pills([['todos', 'Todos'], ['ativos', 'Ativos'], ['inativos', 'Inativos'], ['expirados', 'Expirados']], st.filtro, (f) => {
          st.filtro = f; st.page = 1; drawClientesList(listBox);
        }),
        h('span', { class: 'spacer' }), btn('+ Novo Cliente', 'btn-primary', novoCliente)),
      listBox,
    ]);
    listBox.appendChild(empty('Carregando...'));
    // The read started at init is used once; later draws read again.
    const pending = st.clientesPending || loadClientes();
    st.clientesPending = null;
    pending.then(() => drawClientesList(listBox));
  }
  function clientesFiltrados() {
    const q = st.busca.trim().toLowerCase();
    return st.clientes.filter((c) => {
      if (st.filtro === 'ativos' && c.status !== 'ativo') return false;
      if (st.filtro === 'inativos' && c.status !== 'inativo') return false;
      if (st.filtro === 'expirados' && c.status !== 'expirado' && c.status !== 'expira2d') return false;
      if (!q) return true;
      return [c.nome, c.login, c.plano].some((v) => String(v || '').toLowerCase().indexOf(q) >= 0);
    });
  }
  function drawClientesList(box) {
    if (!box) box = U.$('.clientes-list');
    if (!box) return;
    const list = clientesFiltrados();
    const pages = Math.max(1, Math.ceil(list.length / PAGE_SIZE));
    if (st.page > pages) st.page = pages;
    const slice = list.slice((st.page - 1) * PAGE_SIZE, st.page * PAGE_SIZE);
    const rows = slice.map((c) => {
      const acts = h('div', { class: 'row-actions' });
      acts.appendChild(btn('✕', 'btn-icon btn-danger-icon', () => excluirCliente(c), 'Excluir'));
      if (c.status === 'expirado') acts.appendChild(btn('Renovar', 'btn-act btn-green', () => renovarCliente(c)));
      else if (c.status === 'inativo') acts.appendChild(btn('Ativar', 'btn-act btn-orange', () => ativarCliente(c)));
      else acts.appendChild(btn('Editar', 'btn-act btn-blue', () => editarCliente(c)));
      return h('tr', null, td(h('div', { class: 'cell-user' }, U.avatar(c.nome), h('strong', { text: c.nome }))),
        td(c.login, 'mono'), td(c.plano || 'Sem plano'), td(c.expiracao || '—'), td(String(c.conexoes)),
        td(U.badgeCliente(c.status)), td(acts));
    });
    const pager = h('div', { class: 'pager' }, h('span', { class: 'pager-total', text: list.length + ' clientes' }));
    const go = (p) => { st.page = p; drawClientesList(box); };
    pager.appendChild(btn('‹', 'btn-page', () => go(st.page - 1)));
    pager.lastChild.disabled = st.page <= 1;
    const from = Math.max(1, Math.min(st.page - 2, pages - 4));
    for (let p = from; p <= Math.min(pages, from + 4); p++) {
      pager.appendChild(btn(String(p), 'btn-page' + (p === st.page ? ' active' : ''), () => go(p)));
    }
    pager.appendChild(btn('›', 'btn-page', () => go(st.page + 1)));
    pager.lastChild.disabled = st.page >= pages;
    U.fill(box, [rows.length ? table(['Cliente', 'Login', 'Plano', 'Expiração', 'Conn', 'Status', 'Ações'], rows)
      : empty(st.clientes.length ? 'Nenhum cliente encontrado' : 'Nenhum cliente cadastrado'), pager]);
  }
  async function afterClienteChange() {
    await loadClientes();
    drawClientesList();
    hooks.changed('clientes');
    Store.refresh();
  }
  function planOptions(withDetails) {
    return [['', 'Sem plano']].concat(st.planos.map((p) => [p.id, withDetails
      ? p.nome + ' · ' + p.maximo_dias + 'd · ' + p.maximo_conexoes + ' conn' : p.nome]));
  }
  function novoCliente() {
    loadPlanos().then(() => {
      Modal.form({
        title: 'Novo Cliente', confirmText: 'Criar',
        body: [U.field('Nome *', U.input('nome')), U.field('Login *', U.input('usuario')),
          U.field('Senha *', U.input('senha', { type: 'password' }), 'mínimo 6 caracteres'),
          U.field('E-mail', U.input('email', { type: 'email' })), U.field('Plano', U.select('plano_id', planOptions(true))),
          h('div', { class: 'form-row' }, U.field('Dias de acesso', U.input('dias', { type: 'number', min: 1, max: 365, value: '30' })),
            U.field('Conexões', U.input('limite_conexoes', { type: 'number', min: 1, max: 100, value: '1' })))],
        onConfirm: (b, close, button) => {
          const nome = U.val(b, 'nome'); const usuario = U.val(b, 'usuario'); const senha = U.val(b, 'senha');
          const dias = U.num(U.val(b, 'dias'), 30); const conn = U.num(U.val(b, 'limite_conexoes'), 1);
          if (!nome || !usuario) return refuse('Nome e login são obrigatórios');
          if (senha.length < 6) return refuse('A senha precisa ter no mínimo 6 caracteres');
          if (!Number.isInteger(dias) || dias < 1 || dias > 365) return refuse('Dias de acesso entre 1 e 365');
          if (!Number.isInteger(conn) || conn < 1 || conn > 100) return refuse('Conexões entre 1 e 100');
          const body = { nome: nome, usuario: usuario, senha: senha };
          if (U.val(b, 'email')) body.email = U.val(b, 'email');
          if (U.val(b, 'plano_id')) body.plano_id = U.val(b, 'plano_id');
          body.dias = dias; body.limite_conexoes = conn;
          U.run(button, () => API.criarCliente(body), close, 'Criando...').then((r) => {
            if (r.ok) { Modal.toast((r.value && r.value.message) || 'Cliente criado', 'success'); afterClienteChange(); }
          });
        },
      });
    });
  }
  function excluirCliente(c) {
    Modal.confirm({ title: 'Excluir cliente', variant: 'danger', confirmText: 'Excluir', message: 'Excluir o cliente ' + c.nome + '?',
      detail: 'Login: ' + c.login, onConfirm: () => {
        API.deletarCliente(c.id).then((r) => { Modal.toast((r && r.message) || 'Cliente removido', 'success'); afterClienteChange(); },
          (e) => Modal.toast(U.errText(e), 'danger'));
      } });
  }
  function ativarCliente(c) {
    Modal.confirm({ title: 'Ativar cliente', confirmText: 'Ativar', message: 'Ativar o cliente ' + c.nome + '?', onConfirm: () => {
      API.atualizarCliente(c.id, { ativo: true }).then((r) => { Modal.toast((r && r.message) || 'Cliente ativado', 'success'); afterClienteChange(); },
        (e) => Modal.toast(U.errText(e), 'danger'));
    } });
  }
  function renovarCliente(c) {
    Modal.form({ title: 'Renovar ' + c.nome, confirmText: 'Renovar',
      body: U.field('Dias a adicionar', U.input('dias_adicionar', { type: 'number', min: 1, max: 365, value: '30' })),
      onConfirm: (b, close, button) => {
        const d = U.num(U.val(b, 'dias_adicionar'), NaN);
        if (!Number.isInteger(d) || d < 1 || d > 365) return refuse('Informe de 1 a 365 dias');
        U.run(button, () => API.atualizarCliente(c.id, { dias_adicionar: d }), close, 'Renovando...').then((r) => {
          if (r.ok) { Modal.toast((r.value && r.value.message) || 'Cliente renovado', 'success'); afterClienteChange(); }
        });
      } });
  }
  function editarCliente(c) {
    loadPlanos().then(() => {
      const atual = st.planos.find((p) => p.nome === c.plano);
      Modal.form({ title: 'Editar ' + c.login, confirmText: 'Salvar',
        body: [U.field('Nome *', U.input('nome', { value: c.nome || '' })),
          U.field('Nova senha', U.input('senha', { type: 'password' }), 'em branco mantém a atual'),
          U.field('Plano', U.select('plano_id', planOptions(false), atual ? atual.id : '')),
          U.field('Conexões', U.input('limite_conexoes', { type: 'number', min: 1, max: 100, value: String(c.conexoes || 1) }))],
        onConfirm: (b, close, button) => {
          const nome = U.val(b, 'nome'); const senha = U.val(b, 'senha'); const conn = U.num(U.val(b, 'limite_conexoes'), NaN);
          if (!nome) return refuse('O nome é obrigatório');
          if (senha && senha.length < 6) return refuse('A senha precisa ter no mínimo 6 caracteres');
          if (!Number.isInteger(conn) || conn < 1 || conn > 100) return refuse('Conexões entre 1 e 100');
          const body = { nome: nome, limite_conexoes: conn };
          if (U.val(b, 'plano_id')) body.plano_id = U.val(b, 'plano_id');
          if (senha) body.senha = senha;
          U.run(button, () => API.atualizarCliente(c.id, body), close, 'Salvando...').then((r) => {
            if (r.ok) { Modal.toast((r.value && r.value.message) || 'Cliente atualizado', 'success'); afterClienteChange(); }
          });
        } });
    });
  }

  // Revendas
  async function loadRevendas() {
    const r = await API.listarRevendas();
    const list = U.lista(r, 'revendas');
    Store.set('revendas', list);
    return list;
  }
  function drawRevendasTab(panel) {
    const s = Store.get('stats') || {};
    const counters = [stat('Total', 'totalRevendas', '◆'), stat('Ativas', 'revendasAtivas', '✓', 'green'),
      stat('Créditos', 'creditosTotal', '¢', 'amber'), stat('Gerenciados', 'clientesGerenciados', '◎', 'blue')];
    ['totalRevendas', 'revendasAtivas', 'creditosTotal', 'clientesGerenciados'].forEach((k, i) => U.animate(counters[i].value, Number(s[k]) || 0));
    const grid = h('div', { class: 'reseller-grid' }, empty('Carregando...'));
    U.fill(panel, [h('div', { class: 'grid grid-4' }, counters.map((c) => c.el)),
      h('div', { class: 'toolbar' }, h('h3', { class: 'section-title', text: 'Revendas' }), h('span', { class: 'spacer' }),
        btn('+ Nova Revenda', 'btn-primary', novaRevenda)), grid]);
    loadRevendas().then((list) => {
      U.fill(grid, list.length ? list.map(revendaCard) : empty('Nenhuma revenda cadastrada'));
    }, () => U.fill(grid, empty('Erro ao carregar')));
  }
  function revendaCard(r) {
    const uso = Number(r.usoPct) || 0;
    const dias = Number(r.dias_restantes);
    return h('div', { class: 'reseller-card' },
      h('div', { class: 'rc-head' }, U.avatar(r.nome), h('div', { class: 'rc-title' }, h('strong', { text: r.nome }),
        h('small', { class: 'mono', text: r.usuario || '' }), h('div', { class: 'rc-badge' }, U.badgeAssinatura(r))),
        h('div', { class: 'rc-actions' }, btn('Editar', 'btn-act btn-blue', () => editarRevenda(r)),
          btn('✕', 'btn-icon btn-danger-icon', () => excluirConta('revenda', r), 'Excluir'))),
      h('div', { class: 'rc-stats' },
        h('div', null, h('strong', { text: String(r.clientes || 0) }), h('small', { text: 'Clientes' })),
        h('div', null, h('strong', { text: String(r.reps || 0) }), h('small', { text: 'Reps' })),
        h('div', null, h('strong', { text: U.formatInt(r.saldo_creditos) }), h('small', { text: 'Saldo' })),
        h('div', null, h('strong', { class: isFinite(dias) && dias <= 3 ? 'text-red' : '', text: isFinite(dias) ? dias + 'd' : '—' }),
          h('small', { text: 'Dias' }))),
      h('div', { class: 'rc-usage' }, h('span', { text: 'Uso ' + uso + '%' }), bar(uso, uso >= 80 ? 'danger' : uso >= 60 ? 'warn' : '')),
      r.ativo === false ? U.chip('Inativa', 'muted') : null);
  }
  const LOGIN_RE = /^[A-Za-z0-9._-]+$/;
  // opts.mobile: the phone sheet (initial balance default 10, no credit cap).
  function novaRevenda(opts) {
    const mobile = !!(opts && opts.mobile);
    Modal.form({ title: 'Nova Revenda', confirmText: 'Criar',
      body: [U.field('Nome *', U.input('nome')), U.field('Login *', U.input('usuario')),
        U.field('Senha *', U.input('senha', { type: 'password' }), 'mínimo 6 caracteres'), U.field('E-mail', U.input('email', { type: 'email' })),
        h('div', { class: 'form-row' }, U.field('Dias do painel *', U.input('duracao_dias', { type: 'number', min: 1, max: 3650, value: '30' })),
          U.field(mobile ? 'Saldo inicial' : 'Créditos iniciais', U.input('creditos_iniciais', { type: 'number', min: 0, value: mobile ? '10' : '0' })),
          mobile ? null : U.field('Limite de crédito', U.input('limite_credito', { type: 'number', min: 0, value: '9999' })))],
      onConfirm: (b, close, button) => {
        const nome = U.val(b, 'nome'); const usuario = U.val(b, 'usuario'); const senha = U.val(b, 'senha');
        const dias = U.num(U.val(b, 'duracao_dias'), NaN); const cred = U.num(U.val(b, 'creditos_iniciais'), 0);
        const lim = U.num(U.val(b, 'limite_credito'), 9999);
        if (!nome || !usuario) return refuse('Nome e login são obrigatórios');
        if (!LOGIN_RE.test(usuario)) return refuse('O login aceita apenas letras, números, ".", "_" e "-"');
        if (senha.length < 6) return refuse('A senha precisa ter no mínimo 6 caracteres');
        if (!Number.isInteger(dias) || dias < 1 || dias > 3650) return refuse('Dias do painel entre 1 e 3650');
        if (!Number.isInteger(cred) || cred < 0) return refuse('Créditos iniciais inválidos');
        if (!Number.isInteger(lim) || lim < 0) return refuse('Limite de crédito inválido');
        const body = { nome: nome, usuario: usuario, senha: senha };
        if (U.val(b, 'email')) body.email = U.val(b, 'email');
        body.duracao_dias = dias;
        if (cred > 0) body.creditos_iniciais = cred;
        if (!mobile) body.limite_credito = lim;
        U.run(button, () => API.criarRevenda(body), close, 'Criando...').then((r) => {
          if (!r.ok) return;
          Modal.toast('Revenda criada' + (r.value && r.value.expira_em ? ' · expira em ' + r.value.expira_em : ''), 'success');
          redrawAfiliados('revendas');
        });
      } });
  }
  // opts.mobile: the phone sheet has no renewal field.
  function editarRevenda(r, opts) {
    const mobile = !!(opts && opts.mobile);
    Modal.form({ title: 'Editar ' + r.nome, confirmText: 'Salvar',
      body: [U.field('Nome *', U.input('nome', { value: r.nome || '' })),
        h('div', { class: 'form-static' }, h('span', { text: 'Saldo atual' }), h('strong', { text: U.formatInt(r.saldo_creditos) + ' créditos' })),
        h('div', { class: 'form-row' }, U.field('Adicionar créditos', U.input('add', { type: 'number', min: 0, value: '0' })),
          U.field('Remover créditos', U.input('rem', { type: 'number', min: 0, value: '0' }))),
        mobile ? null : U.field('Renovar (dias)', U.input('renovar_dias', { type: 'number', min: 0, max: 3650, value: '0' })),
        U.field('Observação', U.input('observacao')), U.check('ativo', 'Revenda ativa', r.ativo !== false)],
      onConfirm: (b, close, button) => {
        const nome = U.val(b, 'nome'); const add = U.num(U.val(b, 'add'), 0); const rem = U.num(U.val(b, 'rem'), 0);
        const ren = U.num(U.val(b, 'renovar_dias'), 0);
        if (!nome) return refuse('O nome é obrigatório');
        if (!Number.isInteger(add) || !Number.isInteger(rem) || add < 0 || rem < 0) return refuse('Créditos inválidos');
        if (add > 0 && rem > 0) return refuse('Informe apenas adicionar ou remover créditos');
        if (!Number.isInteger(ren) || ren < 0 || ren > 3650) return refuse('Dias de renovação inválidos');
        const body = { nome: nome, ativo: U.val(b, 'ativo') };
        const delta = add > 0 ? add : -rem;
        if (delta !== 0) body.creditos_adicionar = delta;
        if (ren > 0) body.renovar_dias = ren;
        if (U.val(b, 'observacao')) body.observacao = U.val(b, 'observacao');
        U.run(button, () => API.atualizarRevenda(r.id, body), close, 'Salvando...').then((x) => {
          if (x.ok) { Modal.toast((x.value && x.value.message) || 'Revenda atualizada', 'success'); redrawAfiliados('revendas'); Store.refresh(); }
        });
      } });
  }
  function excluirConta(kind, o) {
    const label = kind === 'revenda' ? 'revenda' : 'representante';
    Modal.confirm({ title: 'Excluir ' + label, variant: 'danger', confirmText: 'Excluir', message: 'Excluir ' + o.nome + '?',
      onConfirm: () => {
        const call = kind === 'revenda' ? API.deletarRevenda(o.id) : API.deletarRepresentante(o.id);
        call.then((r) => { Modal.toast((r && r.message) || 'Removido', 'success'); redrawAfiliados(kind === 'revenda' ? 'revendas' : 'representantes'); Store.refresh(); },
          (e) => Modal.toast(U.errText(e), 'danger'));
      } });
  }
  function redrawAfiliados(tab) {
    const set = tabsets.afiliados;
    if (set) set.redraw(tab);
    hooks.changed(tab);
  }

  // Representantes
  function drawRepresentantesTab(panel) {
    const grid = h('div', { class: 'reseller-grid' }, empty('Carregando...'));
    U.fill(panel, [h('div', { class: 'toolbar' }, h('h3', { class: 'section-title', text: 'Representantes' }), h('span', { class: 'spacer' }),
      btn('+ Novo Representante', 'btn-primary', novoRepresentante)), grid]);
    API.listarRepresentantes().then((r) => {
      const list = U.lista(r, 'representantes');
      Store.set('representantes', list);
      U.fill(grid, list.length ? list.map((p) => h('div', { class: 'reseller-card' },
        h('div', { class: 'rc-head' }, U.avatar(p.nome), h('div', { class: 'rc-title' }, h('strong', { text: p.nome }),
          h('small', { text: 'via ' + (p.revenda_nome || '—') }), h('div', { class: 'rc-badge' }, U.badgeAssinatura(p))),
          h('div', { class: 'rc-actions' }, btn('Editar', 'btn-act btn-blue', () => editarRepresentante(p)),
            btn('✕', 'btn-icon btn-danger-icon', () => excluirConta('representante', p), 'Excluir'))),
        h('div', { class: 'rc-stats' },
          h('div', null, h('strong', { text: String(p.total_clientes || 0) }), h('small', { text: 'Clientes' })),
          h('div', null, h('strong', { text: U.formatInt(p.saldo_creditos) }), h('small', { text: 'Saldo' })),
          h('div', null, h('strong', { text: p.dias_restantes !== undefined && p.dias_restantes !== null ? p.dias_restantes + 'd' : '—' }),
            h('small', { text: 'Dias' }))))) : empty('Nenhum representante cadastrado'));
    }, () => U.fill(grid, empty('Erro ao carregar')));
  }
  async function novoRepresentante() {
    let revendas = U.lista(Store.get('revendas'));
    try { revendas = await loadRevendas(); } catch (e) { /* the stored list */ }
    if (!revendas.length) {
      Modal.alert({ title: 'Sem revendas', message: 'Cadastre uma revenda antes de criar um representante.' });
      return;
    }
    Modal.form({ title: 'Novo Representante', confirmText: 'Criar',
      body: [U.field('Nome *', U.input('nome')), U.field('Login *', U.input('usuario')),
        U.field('Senha *', U.input('senha', { type: 'password' }), 'mínimo 6 caracteres'), U.field('E-mail', U.input('email', { type: 'email' })),
        U.field('Revenda *', U.select('revenda_id', revendas.map((r) => [r.id, r.nome]))),
        U.field('Dias de acesso *', U.input('duracao_dias', { type: 'number', min: 1, max: 3650, value: '30' }))],
      onConfirm: (b, close, button) => {
        const nome = U.val(b, 'nome'); const usuario = U.val(b, 'usuario'); const senha = U.val(b, 'senha');
        const dias = U.num(U.val(b, 'duracao_dias'), NaN);
        if (!nome || !usuario) return refuse('Nome e login são obrigatórios');
        if (senha.length < 6) return refuse('A senha precisa ter no mínimo 6 caracteres');
        if (!U.val(b, 'revenda_id')) return refuse('Escolha a revenda');
        if (!Number.isInteger(dias) || dias < 1 || dias > 3650) return refuse('Dias de acesso entre 1 e 3650');
        const body = { nome: nome, usuario: usuario, senha: senha };
        if (U.val(b, 'email')) body.email = U.val(b, 'email');
        body.revenda_id = U.val(b, 'revenda_id');
        body.duracao_dias = dias;
        U.run(button, () => API.criarRepresentante(body), close, 'Criando...').then((r) => {
          if (r.ok) { Modal.toast('Representante criado', 'success'); redrawAfiliados('representantes'); Store.refresh(); }
        });
      } });
  }
  // opts.mobile: the phone sheet has no note.
  function editarRepresentante(p, opts) {
    const mobile = !!(opts && opts.mobile);
    Modal.form({ title: 'Editar ' + p.nome, confirmText: 'Salvar',
      body: [U.field('Nome *', U.input('nome', { value: p.nome || '' })),
        h('div', { class: 'form-static' }, h('span', { text: 'Saldo' }), h('strong', { text: U.formatInt(p.saldo_creditos) + ' créditos' })),
        U.field('Renovar (dias)', U.input('renovar_dias', { type: 'number', min: 0, max: 3650, value: '0' })),
        mobile ? null : U.field('Observação', U.input('observacao')), U.check('ativo', 'Representante ativo', p.ativo !== false)],
      onConfirm: (b, close, button) => {
        const nome = U.val(b, 'nome'); const ren = U.num(U.val(b, 'renovar_dias'), 0);
        if (!nome) return refuse('O nome é obrigatório');
        if (!Number.isInteger(ren) || ren < 0 || ren > 3650) return refuse('Dias de renovação inválidos');
        const body = { nome: nome, ativo: U.val(b, 'ativo') };
        if (ren > 0) body.renovar_dias = ren;
        if (U.val(b, 'observacao')) body.observacao = U.val(b, 'observacao');
        U.run(button, () => API.atualizarRepresentante(p.id, body), close, 'Salvando...').then((r) => {
          if (r.ok) { Modal.toast((r.value && r.value.message) || 'Representante atualizado', 'success'); redrawAfiliados('representantes'); }
        });
      } });
  }

  // ---------- Comercial ----------
  async function loadPacotes() {
    try { st.pacotes = U.lista(await API.listarPacotes(), 'pacotes'); } catch (e) { st.pacotes = []; }
  }
  async function drawComercial() {
    const root = U.clear(U.$('#comercial-body'));
    root.appendChild(h('div', { class: 'toolbar' }, h('h2', { class: 'section-title', text: 'Planos, pacotes e landing page' }),
      h('span', { class: 'spacer' }), btn('+ Novo', 'btn-primary', () => {
        if (st.comercialTab === 'pacotes') formPacote(null); else formPlano(null);
      })));
    await Promise.all([loadPlanos(), loadPacotes()]);
    const set = tabs('comercial', root, [
      { id: 'planos', label: 'Planos', draw: drawPlanosTab },
      { id: 'pacotes', label: 'Pacotes', draw: drawPacotesTab },
      { id: 'landing', label: 'Landing Page', draw: drawLandingTab },
    ]);
    set.onshow = (id) => { st.comercialTab = id; };
  }
  function feature(on, label) { return h('span', { class: 'feat' + (on ? ' on' : ' off'), text: (on ? '✓ ' : '✕ ') + label }); }
  function drawPlanosTab(panel) {
    U.fill(panel, st.planos.length ? h('div', { class: 'plan-grid' }, st.planos.map((p) => {
      const preco = Number(p.preco_brl) || 0;
      return h('div', { class: 'plan-card' + (p.destaque ? ' featured' : '') },
        h('div', { class: 'plan-badges' }, p.tag ? U.chip(p.tag, 'accent') : null, p.ativo === false ? U.chip('Inativo', 'muted') : null),
        h('h4', { class: 'plan-name', text: p.nome }),
        h('div', { class: 'plan-price', text: preco > 0 ? U.formatMoney(preco) : 'Grátis' }),
        h('div', { class: 'plan-facts' }, h('span', { text: p.maximo_dias + ' dias' }), h('span', { text: p.maximo_conexoes + ' conexões' }),
          h('span', { text: p.download_mbps ? p.download_mbps + ' Mbps' : 'sem limite' })),
        h('div', { class: 'plan-features' }, feature(p.protocolo_ssh, 'SSH'), feature(p.protocolo_v2ray, 'V2Ray'), feature(p.protocolo_udp, 'UDP')),
        h('div', { class: 'plan-actions' }, btn('Editar', 'btn-act btn-blue', () => formPlano(p)), btn('Preço', 'btn-act btn-green', () => formPreco(p)),
          btn('✕', 'btn-icon btn-danger-icon', () => excluirPlano(p), 'Excluir')));
    })) : empty('Nenhum plano cadastrado'));
  }
  function planoBody(p) {
    const o = p || {};
    return [U.field('Nome *', U.input('nome', { value: o.nome || '' })), U.field('Tag', U.input('tag', { value: o.tag || '' })),
      h('div', { class: 'form-row' }, U.field('Dias', U.input('maximo_dias', { type: 'number', min: 1, max: 365, value: String(o.maximo_dias || 30) })),
        U.field('Conexões', U.input('maximo_conexoes', { type: 'number', min: 1, max: 100, value: String(o.maximo_conexoes || 2) })),
        U.field('Preço (R$)', U.input('preco', { inputMode: 'decimal', placeholder: '0,00', value: o.preco_brl !== undefined ? String(o.preco_brl) : '' }))),
      h('div', { class: 'form-row' }, U.field('Download (Mbps)', U.input('download_mbps', { type: 'number', min: 0, value: o.download_mbps ? String(o.download_mbps) : '' })),
        U.field('Upload (Mbps)', U.input('upload_mbps', { type: 'number', min: 0, value: o.upload_mbps ? String(o.upload_mbps) : '' }))),
      h('div', { class: 'check-row' }, U.check('protocolo_ssh', 'SSH', p ? o.protocolo_ssh : true), U.check('protocolo_v2ray', 'V2Ray', o.protocolo_v2ray),
        U.check('protocolo_udp', 'UDP', o.protocolo_udp), U.check('destaque', 'Destaque', o.destaque),
        p ? U.check('ativo', 'Plano ativo', o.ativo !== false) : null)];
  }
  // The plan's body from its form, or a warning text.
  function planoFromForm(b, edit) {
    const nome = U.val(b, 'nome');
    const dias = U.num(U.val(b, 'maximo_dias'), 30); const conn = U.num(U.val(b, 'maximo_conexoes'), 2);
    const dl = U.num(U.val(b, 'download_mbps'), 0); const ul = U.num(U.val(b, 'upload_mbps'), 0);
    const precoTxt = U.val(b, 'preco');
    const preco = precoTxt === '' ? null : U.parseReais(precoTxt);
    if (!nome) return 'O nome é obrigatório';
    if (!Number.isInteger(dias) || dias < 1 || dias > 365) return 'Dias entre 1 e 365';
    if (!Number.isInteger(conn) || conn < 1 || conn > 100) return 'Conexões entre 1 e 100';
    if (!Number.isInteger(dl) || !Number.isInteger(ul) || dl < 0 || ul < 0) return 'Velocidade inválida';
    if (preco !== null && (isNaN(preco) || preco < 0)) return 'Preço inválido';
    const body = { nome: nome };
    if (U.val(b, 'tag')) body.tag = U.val(b, 'tag');
    Object.assign(body, { maximo_dias: dias, maximo_conexoes: conn, download_mbps: dl, upload_mbps: ul,
      protocolo_ssh: U.val(b, 'protocolo_ssh'), protocolo_v2ray: U.val(b, 'protocolo_v2ray'), protocolo_udp: U.val(b, 'protocolo_udp'),
      destaque: U.val(b, 'destaque') });
    if (edit) body.ativo = U.val(b, 'ativo');
    return { body: body, preco: preco };
  }
  async function salvarPlano(p, body, preco) {
    let id = p && p.id;
    let r;
    if (p) r = await API.atualizarPlano(p.id, body);
    else { r = await API.criarPlano(body); id = r && r.id; }
    if (id && preco !== null && preco >= 0) { try { await API.definirPrecoPlano(id, preco); } catch (e) { /* ignored */ } }
    return r;
  }
  function formPlano(p) {
    Modal.form({ title: p ? 'Editar plano' : 'Novo plano', confirmText: p ? 'Salvar' : 'Criar', body: planoBody(p),
      onConfirm: (b, close, button) => {
        const f = planoFromForm(b, !!p);
        if (typeof f === 'string') return refuse(f);
        U.run(button, () => salvarPlano(p, f.body, f.preco), close, 'Salvando...').then((r) => {
          if (r.ok) { Modal.toast((r.value && r.value.message) || 'Plano salvo', 'success'); reloadComercial('planos'); }
        });
      } });
  }
  function formPreco(p) {
    Modal.form({ title: 'Preço de ' + p.nome, confirmText: 'Definir',
      body: U.field('Preço (R$)', U.input('preco', { inputMode: 'decimal', placeholder: '0,00', value: String(p.preco_brl || 0) })),
      onConfirm: (b, close, button) => {
        const preco = U.parseReais(U.val(b, 'preco'));
        if (isNaN(preco) || preco < 0) return refuse('Preço inválido');
        U.run(button, () => API.definirPrecoPlano(p.id, preco), close, 'Salvando...').then((r) => {
          if (r.ok) { Modal.toast((r.value && r.value.message) || 'Preço definido', 'success'); reloadComercial('planos'); }
        });
      } });
  }
  function excluirPlano(p) {
    Modal.confirm({ title: 'Excluir plano', variant: 'danger', confirmText: 'Excluir', message: 'Excluir o plano ' + p.nome + '?',
      onConfirm: () => API.excluirPlano(p.id).then((r) => { Modal.toast((r && r.message) || 'Plano removido', 'success'); reloadComercial('planos'); },
        (e) => Modal.toast(U.errText(e), 'danger')) });
  }
  async function reloadComercial(tab) {
    if (tab === 'pacotes') await loadPacotes(); else await loadPlanos();
    if (tabsets.comercial) tabsets.comercial.redraw(tab);
    hooks.changed(tab);
  }
  function drawPacotesTab(panel) {
    U.fill(panel, st.pacotes.length ? h('div', { class: 'plan-grid' }, st.pacotes.map((p) => h('div', { class: 'plan-card' + (p.destaque ? ' featured' : '') },
      h('div', { class: 'plan-badges' }, p.badge ? U.chip(p.badge, 'accent') : null, p.ativo === false ? U.chip('Inativo', 'muted') : null),
      h('h4', { class: 'plan-name', text: p.nome }), h('div', { class: 'plan-price', text: U.formatMoney(p.preco_brl) }),
      h('div', { class: 'plan-facts' }, h('span', { text: U.formatInt(p.creditos) + ' créditos' }), h('span', { text: p.periodo || 'Mensal' })),
      p.descricao ? h('p', { class: 'plan-desc', text: p.descricao }) : null,
      h('div', { class: 'plan-actions' }, btn('Editar', 'btn-act btn-blue', () => formPacote(p)),
        btn('✕', 'btn-icon btn-danger-icon', () => excluirPacote(p), 'Excluir'))))) : empty('Nenhum pacote cadastrado'));
  }
  function pacoteBody(p) {
    const o = p || {};
    return [U.field('Nome *', U.input('nome', { value: o.nome || '' })), U.field('Badge', U.input('badge', { value: o.badge || '' })),
      h('div', { class: 'form-row' }, U.field('Créditos *', U.input('creditos', { type: 'number', min: 1, value: String(o.creditos || 10) })),
        U.field('Preço (R$) *', U.input('preco_brl', { inputMode: 'decimal', placeholder: '0,00', value: o.preco_brl !== undefined ? String(o.preco_brl) : '' })),
        U.field('Período', U.input('periodo', { value: o.periodo || 'Mensal' }))),
      U.field('Slug', U.input('slug', { value: o.slug || '' })), U.field('Descrição', U.input('descricao', { value: o.descricao || '' })),
      h('div', { class: 'check-row' }, U.check('destaque', 'Destaque', o.destaque), p ? U.check('ativo', 'Pacote ativo', o.ativo !== false) : null)];
  }
  function pacoteFromForm(b, edit) {
    const nome = U.val(b, 'nome'); const cred = U.num(U.val(b, 'creditos'), NaN); const preco = U.parseReais(U.val(b, 'preco_brl'));
    if (!nome || !(Number.isInteger(cred) && cred > 0) || !(preco > 0)) return 'Nome, créditos e preço são obrigatórios';
    const body = { nome: nome };
    ['badge', 'slug', 'periodo', 'descricao'].forEach((k) => { if (U.val(b, k)) body[k] = U.val(b, k); });
    body.creditos = cred; body.preco_brl = preco; body.destaque = U.val(b, 'destaque');
    if (edit) body.ativo = U.val(b, 'ativo');
    return body;
  }
  function formPacote(p) {
    Modal.form({ title: p ? 'Editar pacote' : 'Novo pacote', confirmText: p ? 'Salvar' : 'Criar', body: pacoteBody(p),
      onConfirm: (b, close, button) => {
        const body = pacoteFromForm(b, !!p);
        if (typeof body === 'string') return refuse(body);
        U.run(button, () => (p ? API.atualizarPacote(p.id, body) : API.criarPacote(body)), close, 'Salvando...').then((r) => {
          if (r.ok) { Modal.toast((r.value && r.value.message) || 'Pacote salvo', 'success'); reloadComercial('pacotes'); }
        });
      } });
  }
  function excluirPacote(p) {
    Modal.confirm({ title: 'Excluir pacote', variant: 'danger', confirmText: 'Excluir', message: 'Excluir o pacote ' + p.nome + '?',
      onConfirm: () => API.excluirPacote(p.id).then((r) => { Modal.toast((r && r.message) || 'Pacote removido', 'success'); reloadComercial('pacotes'); },
        (e) => Modal.toast(U.errText(e), 'danger')) });
  }
  function drawLandingTab(panel) {
    const on = U.cfg(Store.get('configuracoes'), 'landing_page_ativa') === 'true';
    const sw = h('input', { type: 'checkbox', checked: on, id: 'landing-switch' });
    sw.addEventListener('change', async () => {
      const v = sw.checked;
      sw.disabled = true;
      try {
        const r = await API.salvarConfiguracoes({ landing_page_ativa: v ? 'true' : 'false' });
        Modal.toast((r && r.message) || (v ? 'Landing page ativada' : 'Landing page desativada'), 'success');
        await readConfiguracoes();
      } catch (e) {
        sw.checked = !v;
        Modal.toast(U.errText(e), 'danger');
      }
      sw.disabled = false;
    });
    const orders = h('div', null, empty('Carregando...'));
    U.fill(panel, h('div', { class: 'grid grid-1-380' },
      card('Pedidos públicos', 'os 10 mais recentes', orders),
      card('Loja pública', 'página de venda de planos', h('div', { class: 'setting-row' },
        h('div', null, h('strong', { text: 'Landing page ativa' }), h('p', { class: 'muted', text: 'Mostra a loja pública na raiz do site.' })),
        h('label', { class: 'switch' }, sw, h('span', { class: 'slider' }))))));
    API.listarPedidosPublicos().then((r) => {
      const list = U.lista(r, 'pedidos').slice(0, 10);
      U.fill(orders, list.length ? table(['Contato', 'Plano/Pacote', 'Valor', 'Status'], list.map((o) =>
        h('tr', null, td(o.contato_email), td(o.pacote || o.plano || '—'), td(U.formatMoney(o.valor_brl)), td(U.badgePedido(o.status)))))
        : empty('Nenhum pedido público'));
    }, () => U.fill(orders, empty('Nenhum pedido público')));
  }
  async function readConfiguracoes() {
    try { Store.set('configuracoes', await API.listarConfiguracoes()); } catch (e) { /* left absent */ }
  }

  // ---------- Financeiro ----------
  async function drawFinanceiro() {
    const root = U.clear(U.$('#screen-financeiro'));
    const opt = (p, d) => p.then((v) => v, () => d);
    const [carteira, pedidos, pagamentos, inad, revendas, reps, loja] = await Promise.all([
      opt(API.getCarteira(), null), opt(API.listarPedidos(), []), opt(API.listarPagamentosFinanceiro(30), null),
      opt(API.listarInadimplentes(), null), opt(API.listarRevendas(), []), opt(API.listarRepresentantes(), []),
      opt(API.listarPedidosPlanos('pendente'), [])]);
    const contas = U.lista(revendas, 'revendas').concat(U.lista(reps, 'representantes'));
    const soma = (k) => contas.reduce((a, c) => a + (Number(c[k]) || 0), 0);
    const consumo = soma('total_consumido'); const limites = soma('limite_credito');
    st.fin = { carteira: carteira, pedidos: U.lista(pedidos, 'pedidos'), pagamentos: U.lista(pagamentos, 'pagamentos'),
      inad: inad, revendas: U.lista(revendas, 'revendas'), saldo: soma('saldo_creditos'), consumo: consumo, limites: limites,
      loja: U.lista(loja, 'pedidos'),
      uso: limites > 0 ? consumo / limites * 100 : consumo > 0 ? 100 : 0 };
    tabs('financeiro', root, [
      { id: 'visao', label: 'Visão Geral', draw: drawFinVisao },
      { id: 'transacoes', label: 'Transações', draw: drawFinTransacoes },
      { id: 'creditos', label: 'Créditos', draw: drawFinCreditos },
      { id: 'gateway', label: 'Gateway PIX', draw: drawFinGateway },
    ], tabsets.financeiro ? tabsets.financeiro.active : undefined);
  }
  function drawFinVisao(panel) {
    const f = st.fin;
    const w = f.carteira;
    if (!w) { U.fill(panel, empty('Dados financeiros indisponíveis no momento.')); return; }
    const pagos = f.pedidos.filter((p) => p.status === 'pago');
    const vendidos = pagos.reduce((a, p) => a + (Number(p.creditos) || 0), 0);
    const top = f.revendas.slice().sort((a, b) => (Number(b.total_consumido) || 0) - (Number(a.total_consumido) || 0)).slice(0, 3);
    const max = top.length ? Number(top[0].total_consumido) || 0 : 0;
    U.fill(panel, [
      h('div', { class: 'grid grid-4' }, statText('Receita Total', U.formatMoney(w.totalRecebido), 'R$', 'green'),
        statText('Últimos 30d', U.formatMoney(w.recebido30d), '30', 'blue'), statText('Inadimplência', U.formatMoney(w.totalInadimplente), '!', 'red'),
        statText('Novos / Mês', U.formatInt(w.novosClientesMes), '+', 'amber')),
      h('div', { class: 'grid grid-2' },
        card('Hoje', null, [h('div', { class: 'fin-figure', text: U.formatMoney(w.recebidoHoje) }),
          h('p', { class: 'muted', text: U.formatInt(w.totalPagamentos) + ' pagamentos no total' })]),
        card('Créditos vendidos', null, [h('div', { class: 'fin-figure', text: U.formatInt(vendidos) }),
          h('p', { class: 'muted', text: pagos.length + ' pedidos pagos' })])),
      card('Receita por revenda', null, top.length ? h('div', { class: 'rank-list' }, top.map((r) => h('div', { class: 'rank-row' },
        U.avatar(r.nome), h('span', { class: 'rank-name', text: r.nome }), bar(max > 0 ? (Number(r.total_consumido) || 0) / max * 100 : 0),
        h('span', { class: 'rank-val', text: U.formatInt(r.total_consumido) })))) : empty('Nenhuma revenda')),
    ]);
  }
  function drawFinTransacoes(panel) {
    const f = st.fin;
    let rows;
    if (f.pagamentos.length) {
      rows = f.pagamentos.map((p) => h('tr', null, td(p.dono_nome || p.cliente_nome || 'Direto'), td(p.metodo || '—'),
        td(U.formatMoney(p.valor_brl)), td(p.pago_em || p.criado_em || '—')));
    } else {
      rows = f.pedidos.filter((p) => p.status === 'pago').slice(0, 20).map((p) => h('tr', null, td(p.revenda || 'Direto'),
        td('créditos'), td(U.formatMoney(p.valor_brl)), td(p.aprovado_em || p.criado_em || '—')));
    }
    const inad = f.inad ? U.lista(f.inad.inadimplentes) : [];
    U.fill(panel, h('div', { class: 'grid grid-60-40' },
      card('Transações', null, rows.length ? table(['Pagador', 'Método', 'Valor', 'Data'], rows) : empty('Nenhuma transação')),
      card('Inadimplentes', (f.inad ? Number(f.inad.total) || inad.length : 0) + ' clientes', inad.length ? h('div', { class: 'list-box' },
        inad.slice(0, 10).map((i) => h('div', { class: 'list-row' }, h('div', null, h('strong', { text: i.cliente_nome }),
          h('small', { class: 'muted', text: ' ' + (i.plano || '') })), h('span', { class: 'text-red', text: (i.dias_atraso || 0) + 'd' }),
          h('small', { text: i.expira_em || '' })))) : empty('Nenhum inadimplente'))));
  }
  function drawFinCreditos(panel) {
    const f = st.fin;
    // Every pending top-up order is listed (with its actions), then the newest others.
    const pend = f.pedidos.filter((p) => p.status === 'pendente');
    const hist = pend.concat(f.pedidos.filter((p) => p.status !== 'pendente').slice(0, Math.max(0, 10 - pend.length)));
    const redraw = () => drawFinanceiro();
    U.fill(panel, [
      h('div', { class: 'grid grid-4' }, statText('Saldo da rede', U.formatInt(f.saldo), '¢'), statText('Consumo', U.formatInt(f.consumo), '↓', 'amber'),
        statText('Receita', U.formatMoney(f.carteira ? f.carteira.totalRecebido : 0), 'R$', 'green'), statText('Limites', U.formatInt(f.limites), '▲', 'blue')),
      h('div', { class: 'grid grid-60-40' },
        card('Histórico', 'pedidos de recarga', hist.length ? table(['Revenda', 'Créditos', 'Valor', 'Status', 'Ações'], hist.map((p) => h('tr', { class: 'recarga-row', 'data-id': p.id },
          td(p.revenda), td(U.formatInt(p.creditos)), td(U.formatMoney(p.valor_brl)), td(U.badgePedido(p.status)),
          td(p.status === 'pendente' ? h('div', { class: 'btn-row' }, btn('Aprovar', 'btn-act btn-green recarga-aprovar', () => aprovarRecarga(p, redraw)),
            btn('Cancelar', 'btn-act btn-danger recarga-cancelar', () => cancelarRecarga(p, redraw))) : '—')))) : empty('Nenhum pedido')),
        card('Uso da rede', null, [h('div', { class: 'fin-figure', text: Math.max(0, Math.min(100, f.uso)).toFixed(1) + '%' }),
          bar(f.uso, f.uso >= 80 ? 'danger' : f.uso >= 60 ? 'warn' : ''), h('div', { class: 'btn-row' }, btn('Recarga', 'btn-primary', recarga))])),
      card('Pedidos da loja pendentes', 'planos vendidos na loja aguardando pagamento (PIX estático: confirme ao receber)',
        f.loja.length ? table(['Cliente', 'Login', 'Plano', 'Valor', 'Vendedor', 'Criado em', 'Ações'], f.loja.map((o) => h('tr', { class: 'loja-row', 'data-id': o.id },
          td(o.nome), td(o.usuario), td(o.plano || '—'), td(U.formatMoney(o.valor_brl)), td(o.dono || 'Admin'), td(o.criado_em),
          td(btn('Confirmar pagamento', 'btn-act btn-green loja-confirmar', () => confirmarPagamentoLoja(o, redraw))))))
          : empty('Nenhum pedido da loja pendente')),
    ]);
  }
  // The actions on orders, shared with the mobile module: each asks first,
  // calls its route, shows the answer and then calls done().
  function aprovarRecarga(p, done) {
    Modal.confirm({ title: 'Aprovar recarga', confirmText: 'Aprovar', message: 'Aprovar o pedido de ' + U.formatInt(p.creditos) + ' créditos de ' + p.revenda + '?',
      detail: 'Valor: ' + U.formatMoney(p.valor_brl), onConfirm: () => {
        API.aprovarPedido(p.id).then((r) => { Modal.toast((r && r.message) || 'Pedido aprovado', 'success'); Store.refresh(done); },
          (e) => { Modal.toast(U.errText(e), 'danger'); done(); });
      } });
  }
  function cancelarRecarga(p, done) {
    Modal.confirm({ title: 'Cancelar recarga', variant: 'danger', confirmText: 'Cancelar pedido', cancelText: 'Voltar',
      message: 'Cancelar o pedido de ' + U.formatInt(p.creditos) + ' créditos de ' + p.revenda + '?', onConfirm: () => {
        API.cancelarPedido(p.id).then((r) => { Modal.toast((r && r.message) || 'Pedido cancelado', 'success'); done(); },
          (e) => { Modal.toast(U.errText(e), 'danger'); done(); });
      } });
  }
  function confirmarPagamentoLoja(o, done) {
    Modal.confirm({ title: 'Confirmar pagamento', confirmText: 'Confirmar pagamento',
      message: 'Confirmar o pagamento de ' + U.formatMoney(o.valor_brl) + ' do pedido de ' + o.nome + ' (' + (o.plano || 'plano') + ')?',
      detail: 'A conta ' + o.usuario + ' será criada.', onConfirm: () => {
        API.confirmarPagamentoLoja(o.id).then((r) => { Modal.toast((r && r.mensagem) || 'Pagamento confirmado', 'success'); Store.refresh(done); },
          (e) => { Modal.toast(U.errText(e), 'danger'); done(); });
      } });
  }
  function recarga() {
    const ativas = (st.fin ? st.fin.revendas : []).filter((r) => r.ativo !== false);
    if (!ativas.length) { Modal.alert({ title: 'Sem revendas', message: 'Nenhuma revenda ativa para recarregar.' }); return; }
    const sel = U.select('revenda', ativas.map((r) => [r.id, r.nome + ' · ' + U.formatInt(r.saldo_creditos) + ' créditos']));
    const saldo = h('strong', { text: U.formatInt(ativas[0].saldo_creditos) });
    sel.addEventListener('change', () => {
      const r = ativas.find((x) => x.id === sel.value);
      saldo.textContent = U.formatInt(r ? r.saldo_creditos : 0);
    });
    Modal.form({ title: 'Recarga de créditos', confirmText: 'Adicionar',
      body: [U.field('Revenda', sel), h('div', { class: 'form-static' }, h('span', { text: 'Saldo atual' }), saldo),
        U.field('Créditos *', U.input('creditos', { type: 'number', min: 1, value: '' })), U.field('Observação', U.input('observacao'))],
      onConfirm: (b, close, button) => {
        const c = U.num(U.val(b, 'creditos'), NaN);
        if (!Number.isInteger(c) || c < 1) return refuse('Informe pelo menos 1 crédito');
        const body = { creditos_adicionar: c };
        if (U.val(b, 'observacao')) body.observacao = U.val(b, 'observacao');
        U.run(button, () => API.atualizarRevenda(sel.value, body), close, 'Salvando...').then((r) => {
          if (r.ok) { Modal.toast('Créditos adicionados', 'success'); Store.refresh(() => drawFinanceiro()); }
        });
      } });
  }
  function drawFinGateway(panel) {
    const cfg = Store.get('configuracoes');
    const v = (k, d) => U.cfg(cfg, k, d);
    let gw = v('pix_gateway', 'proprio');
    if (['proprio', 'mercadopago', 'efibank'].indexOf(gw) < 0) gw = 'proprio';
    const form = h('div', { class: 'gateway-form' });
    const gtabs = h('div', { class: 'gateway-tabs' });
    const panes = {};
    const show = (g) => {
      gw = g;
      U.$$('.gw-tab', gtabs).forEach((b) => b.classList.toggle('active', b.dataset.gw === g));
      Object.keys(panes).forEach((k) => { panes[k].hidden = k !== g; });
    };
    [['proprio', 'Próprio'], ['mercadopago', 'MercadoPago'], ['efibank', 'EFI Bank']].forEach((g) => {
      gtabs.appendChild(h('button', { type: 'button', class: 'gw-tab', text: g[1], dataset: { gw: g[0] }, onclick: () => show(g[0]) }));
    });
    panes.proprio = h('div', { class: 'gateway-panel' }, U.field('Chave PIX *', U.input('pix_chave', { value: v('pix_chave') })),
      U.field('Nome do recebedor *', U.input('pix_nome_recebedor', { value: v('pix_nome_recebedor') })),
      U.field('Cidade', U.input('pix_cidade', { value: v('pix_cidade') })));
    panes.mercadopago = h('div', { class: 'gateway-panel' }, U.field('Access token *', U.input('mp_access_token', { type: 'password', value: v('mp_access_token') })),
      h('p', { class: 'muted', text: 'O endereço de notificação é montado a partir do endereço base.' }));
    panes.efibank = h('div', { class: 'gateway-panel' }, U.field('Client ID', U.input('efi_client_id', { value: v('efi_client_id') })),
      U.field('Client secret', U.input('efi_client_secret', { type: 'password', value: v('efi_client_secret') })),
      U.field('Chave PIX EFI', U.input('efi_pix_chave', { value: v('efi_pix_chave') })),
      U.field('Certificado', U.input('efi_cert_path', { value: v('efi_cert_path') })), U.field('Chave do certificado', U.input('efi_key_path', { value: v('efi_key_path') })),
      U.check('efi_sandbox', 'Sandbox', v('efi_sandbox') === 'true'));
    const mark = h('span', { class: 'save-mark' });
    const save = btn('Salvar Gateway', 'btn-primary', () => {
      const taxa = U.num(U.val(form, 'pix_taxa_sistema'), 0);
      if (isNaN(taxa) || taxa < 0 || taxa > 100) return refuse('Taxa do sistema entre 0 e 100');
      if (gw === 'proprio' && (!U.val(form, 'pix_chave') || !U.val(form, 'pix_nome_recebedor'))) return refuse('Chave PIX e nome do recebedor são obrigatórios');
      if (gw === 'mercadopago' && !U.val(form, 'mp_access_token')) return refuse('O access token é obrigatório');
      const body = { pix_gateway: gw };
      ['app_base_url', 'pix_taxa_sistema', 'pix_webhook_secret', 'pix_chave', 'pix_nome_recebedor', 'pix_cidade', 'mp_access_token',
        'efi_client_id', 'efi_client_secret', 'efi_pix_chave', 'efi_cert_path', 'efi_key_path'].forEach((k) => { body[k] = U.val(form, k); });
      body.efi_sandbox = U.val(form, 'efi_sandbox') ? 'true' : 'false';
      U.run(save, () => API.salvarConfiguracoes(body), null, 'Salvando...').then((r) => {
        mark.textContent = r.ok ? '✓ Salvo' : '✕ Erro';
        mark.className = 'save-mark ' + (r.ok ? 'ok' : 'err');
        setTimeout(() => { mark.textContent = ''; }, 3000);
        if (r.ok) { Modal.toast((r.value && r.value.message) || 'Gateway salvo', 'success'); readConfiguracoes(); }
      });
    });
    U.fill(form, [gtabs, U.field('Endereço base (app_base_url)', U.input('app_base_url', { value: v('app_base_url') })),
      h('div', { class: 'form-row' }, U.field('Taxa do sistema (%)', U.input('pix_taxa_sistema', { type: 'number', min: 0, max: 100, step: '0.01', value: v('pix_taxa_sistema', '0') })),
        U.field('Segredo do webhook', U.input('pix_webhook_secret', { type: 'password', value: v('pix_webhook_secret') }))),
      panes.proprio, panes.mercadopago, panes.efibank, h('div', { class: 'btn-row' }, save, mark)]);
    show(gw);
    U.fill(panel, card('Gateway PIX', 'recebimentos da loja', form));
  }

  // ---------- Sistema ----------
  function drawSistema() {
    const root = U.clear(U.$('#screen-sistema'));
    tabs('sistema', root, [
      { id: 'vpn', label: 'VPN', draw: drawVPN },
      { id: 'migracao', label: 'Migração', draw: drawMigracao },
      { id: 'config', label: 'Configurações', draw: drawConfig },
    ]);
  }
  const MODES = [['auto', 'Automático'], ['ultra', 'Ultra'], ['parallel', 'Parallel'], ['kernel', 'Kernel'], ['portable', 'Portátil'],
    ['performance', 'Performance']];
  const ports = (t) => String(t || '').split(',').map((x) => x.trim()).filter((x) => /^\d+$/.test(x)).map(Number);
  function vpnForm(cfg) {
    const c = cfg || {};
    const n = (name, value, props) => U.input(name, Object.assign({ type: 'number', value: value === undefined || value === null ? '' : String(value) }, props || {}));
    return [
      h('div', { class: 'form-row' }, U.field('Linha de status', U.input('status_line', { value: c.status_line || '' })),
        U.field('Endereço de escuta', U.input('bind_addr', { value: c.bind_addr || '' }))),
      U.field('Portas proxy', U.input('proxy_ports', { value: (c.proxy_ports || []).join(', ') }), 'lista separada por vírgulas'),
      h('div', { class: 'form-row' }, U.field('Host SSH', U.input('ssh_host', { value: c.ssh_host || '' })), U.field('Porta SSH', n('ssh_port', c.ssh_port, { min: 1, max: 65535 }))),
      h('h4', { class: 'form-section', text: 'UDP Gateway' }),
      h('div', { class: 'form-row' }, U.field('Endereço', U.input('udpgw_addr', { value: c.udpgw_addr || '' })),
        U.field('Portas', U.input('udpgw_ports', { value: (c.udpgw_ports || []).join(', ') }))),
      h('div', { class: 'form-row' }, U.field('Máx. clientes', n('udpgw_max_clients', c.udpgw_max_clients, { min: 1, max: 9999 })),
        U.field('Máx. conexões', n('udpgw_max_conns', c.udpgw_max_conns, { min: 1, max: 9999 })),
        U.field('Timeout (s)', n('udpgw_timeout', c.udpgw_timeout, { min: 1, max: 300 }))),
      h('div', { class: 'form-row' }, U.field('Buffer (bytes)', n('udpgw_buffer', c.udpgw_buffer, { min: 1024, max: 104857600 })),
        U.field('Servidor DNS', U.input('udpgw_dns', { value: c.udpgw_dns || '' }))),
      h('h4', { class: 'form-section', text: 'TLS (stunnel)' }),
      h('div', { class: 'form-row' }, U.check('stunnel_enabled', 'TLS ativo', !!c.stunnel_enabled), U.field('Porta TLS', n('stunnel_port', c.stunnel_port, { min: 1, max: 65535 }))),
    ];
  }
  // The VPN body from a form, or a warning text (empty numbers take their defaults).
  function vpnBody(form, mode) {
    const num = (k, d, lo, hi, label) => {
      const v = U.num(U.val(form, k), d);
      if (!Number.isInteger(v) || v < lo || v > hi) throw new Error(label + ' entre ' + lo + ' e ' + hi);
      return v;
    };
    try {
      return {
        status_line: U.val(form, 'status_line'), bind_addr: U.val(form, 'bind_addr'), proxy_ports: ports(U.val(form, 'proxy_ports')),
        ssh_host: U.val(form, 'ssh_host'), ssh_port: num('ssh_port', 22, 1, 65535, 'Porta SSH'),
        udpgw_addr: U.val(form, 'udpgw_addr'), udpgw_ports: ports(U.val(form, 'udpgw_ports')),
        udpgw_max_clients: num('udpgw_max_clients', 100, 1, 9999, 'Máx. clientes'), udpgw_max_conns: num('udpgw_max_conns', 512, 1, 9999, 'Máx. conexões'),
        udpgw_timeout: num('udpgw_timeout', 30, 1, 300, 'Timeout'), udpgw_buffer: num('udpgw_buffer', 1048576, 1024, 104857600, 'Buffer'),
        udpgw_dns: U.val(form, 'udpgw_dns'), udpgw_mode: mode, stunnel_enabled: !!U.val(form, 'stunnel_enabled'),
        stunnel_port: num('stunnel_port', 443, 1, 65535, 'Porta TLS'),
      };
    } catch (e) { return e.message; }
  }
  function drawVPN(panel) {
    const form = h('div', { class: 'vpn-form' }, empty('Carregando...'));
    const modeBox = h('div', { class: 'filter-pills mode-pills' });
    let mode = 'auto';
    const drawModes = () => {
      U.fill(modeBox, MODES.map((m) => h('button', { type: 'button', class: 'pill' + (m[0] === mode ? ' active' : ''), text: m[1], dataset: { mode: m[0] },
        onclick: async (e) => {
          const prev = mode;
          if (m[0] === prev) return;
          mode = m[0]; drawModes();
          try {
            const r = await API.setUDPGWMode(m[0]);
            Modal.toast((r && r.message) || 'Modo ' + m[0], 'success');
          } catch (err) {
            mode = prev; drawModes();
            Modal.toast(U.errText(err), 'danger');
          }
          void e;
        } })));
    };
    const load = () => API.getVPNConfig().then((c) => { mode = (c && c.udpgw_mode) || 'auto'; drawModes(); U.fill(form, vpnForm(c)); },
      (e) => { U.fill(form, vpnForm({})); drawModes(); Modal.toast(U.errText(e), 'danger'); });
    const save = btn('Salvar e reiniciar VPN', 'btn-primary', () => {
      const body = vpnBody(form, mode);
      if (typeof body === 'string') return refuse(body);
      Modal.confirm({ title: 'Reiniciar VPN', variant: 'warn', confirmText: 'Salvar e reiniciar',
        message: 'As configurações serão salvas e o serviço será reiniciado. As conexões ativas cairão.', onConfirm: () => {
          U.run(save, () => API.saveVPNConfig(body), null, 'Salvando...').then((r) => {
            if (r.ok) { Modal.toast((r.value && r.value.message) || 'Configuração salva', 'success'); setTimeout(() => window.location.reload(), 5000); }
          });
        } });
    });
    U.fill(panel, h('div', { class: 'grid grid-1-380' },
      card('Servidor VPN', 'proxy, SSH, UDP gateway e TLS', [form, h('div', { class: 'btn-row' }, save, btn('Recarregar', 'btn-secondary', load))]),
      h('div', { class: 'side-stack' }, card('Modo do UDP Gateway', 'salvo na hora; reinicia o serviço', modeBox), checkUserCard())));
    drawModes();
    load();
  }
  function checkUserCard() {
    const box = h('div', { class: 'checkuser' }, empty('Carregando...'));
    const draw = () => API.checkUserStatus().then((s) => {
      const ativo = !!(s && s.ativo);
      const porta = (s && s.porta) || 5555;
      const input = U.input('porta', { type: 'number', min: 1, max: 65535, value: String(porta) });
      const b = btn(ativo ? 'Parar' : 'Iniciar', ativo ? 'btn-danger' : 'btn-primary', () => {
        if (ativo) {
          U.run(b, () => API.checkUserStop(), null, 'Parando...').then((r) => { if (r.ok) { Modal.toast((r.value && r.value.message) || 'CheckUser parado', 'success'); draw(); } });
          return;
        }
        const p = U.num(input.value, NaN);
        if (!Number.isInteger(p) || p < 1 || p > 65535) return refuse('Porta entre 1 e 65535');
        U.run(b, () => API.checkUserStart(p), null, 'Iniciando...').then((r) => { if (r.ok) { Modal.toast((r.value && r.value.message) || 'CheckUser iniciado', 'success'); draw(); } });
      });
      U.fill(box, [h('div', { class: 'setting-row' }, h('span', { text: 'Status' }), U.chip(ativo ? 'Ativo · porta ' + porta : 'Parado', ativo ? 'green' : 'muted')),
        ativo ? null : U.field('Porta', input), h('div', { class: 'btn-row' }, b)]);
    }, (e) => U.fill(box, empty(U.errText(e))));
    draw();
    return card('CheckUser', 'consulta de usuários pelos apps', box);
  }
  function drawMigracao(panel) {
    const out = h('div', { class: 'mig-result' }, empty('Carregando...'));
    const banner = h('div', { class: 'banner banner-info', hidden: true, text: 'Migração em andamento...' });
    const show = (s) => {
      banner.hidden = !(s && s.running);
      U.fill(out, s && s.last_result ? migResult(s.last_result) : empty('Nenhuma migração executada.'));
    };
    const status = () => API.statusMigracao().then((s) => { show(s); return s; }, (e) => { U.fill(out, empty('Migração indisponível: ' + U.errText(e))); return null; });
    const poll = () => {
      clearInterval(st.migTimer);
      st.migTimer = setInterval(async () => {
        const s = await status();
        if (!s || !s.running) clearInterval(st.migTimer);
      }, MIGRATION_POLL_MS);
    };
    const bg = btn('Iniciar (background)', 'btn-primary', () => Modal.confirm({ title: 'Iniciar migração', confirmText: 'Iniciar',
      message: 'Importar planos, revendas, representantes e clientes da instalação anterior?', onConfirm: () => {
        U.run(bg, () => API.executarMigracaoAsync(), null, 'Iniciando...').then((r) => {
          if (r.ok) { Modal.toast((r.value && r.value.mensagem) || 'Migração iniciada', 'success'); banner.hidden = false; poll(); }
        });
      } }));
    const sync = btn('Aguardar', 'btn-secondary', () => Modal.confirm({ title: 'Executar migração', confirmText: 'Executar',
      message: 'Executar a migração e aguardar o resultado?', onConfirm: () => {
        U.run(sync, () => API.executarMigracaoSync(), null, 'Executando...').then((r) => {
          if (!r.ok) return;
          const res = r.value || {};
          U.fill(out, migResult(res));
          const errs = U.lista(res.errors);
          Modal.toast(errs.length ? errs.length + ' erros na migração' : 'Migração concluída em ' + duracao(res.duration_ms), errs.length ? 'warn' : 'success');
        });
      } }));
    U.fill(panel, card('Migração', 'importação da instalação anterior', [h('div', { class: 'btn-row' }, bg, sync, btn('Atualizar', 'btn-ghost', status)), banner, out]));
    status().then((s) => { if (s && s.running) poll(); });
  }
  function duracao(ms) {
    const n = Number(ms) || 0;
    return n >= 1000 ? (n / 1000).toFixed(1) + ' s' : n + ' ms';
  }
  function migResult(r) {
    const kinds = ['planos', 'revendas', 'representantes', 'clientes', 'sshplus'];
    const errs = U.lista(r.errors);
    return h('div', null,
      h('div', { class: 'setting-row' }, U.chip(r.success ? 'Sucesso' : 'Falha', r.success ? 'green' : 'red'),
        h('span', { class: 'muted', text: 'Início ' + (r.started_at || '—') + ' · Fim ' + (r.finished_at || '—') + ' · ' + duracao(r.duration_ms) })),
      table(['Tipo', 'Encontrados', 'Criados', 'Atualizados'], kinds.map((k) => h('tr', null, td(k), td(String(r[k + '_found'] || 0)),
        td(String(r[k + '_created'] || 0)), td(String(r[k + '_updated'] || 0))))),
      errs.length ? h('ul', { class: 'error-list' }, errs.map((e) => h('li', { text: e }))) : null);
  }
  function drawConfig(panel) {
    const cfg = Store.get('configuracoes');
    const meta = Store.get('meta') || {};
    const form = h('div', null);
    const fill = () => U.fill(form, [U.field('Nome do sistema', U.input('sistema_nome', { value: U.cfg(cfg, 'sistema_nome', 'Tunnel Desk') })),
      h('div', { class: 'form-row' }, U.field('Máx. dias por plano', U.input('maximo_dias_plano', { type: 'number', min: 1, max: 999, value: U.cfg(cfg, 'maximo_dias_plano', '31') })),
        U.field('Conexões padrão', U.input('max_conexoes_padrao', { type: 'number', min: 1, max: 100, value: U.cfg(cfg, 'max_conexoes_padrao', '1') })))]);
    fill();
    const save = btn('Salvar configurações', 'btn-primary', () => {
      const nome = U.val(form, 'sistema_nome'); const dias = U.num(U.val(form, 'maximo_dias_plano'), 31); const conn = U.num(U.val(form, 'max_conexoes_padrao'), 1);
      if (!nome) return refuse('O nome do sistema é obrigatório');
      if (!Number.isInteger(dias) || dias < 1 || dias > 999) return refuse('Máx. dias entre 1 e 999');
      if (!Number.isInteger(conn) || conn < 1 || conn > 100) return refuse('Conexões padrão entre 1 e 100');
      Modal.confirm({ title: 'Salvar configurações', confirmText: 'Salvar', message: 'Salvar as configurações do sistema?', onConfirm: () => {
        U.run(save, () => API.salvarConfiguracoes({ sistema_nome: nome, maximo_dias_plano: String(dias), max_conexoes_padrao: String(conn) }), null, 'Salvando...')
          .then((r) => { if (r.ok) { Modal.toast((r.value && r.value.message) || 'Configurações salvas', 'success'); readConfiguracoes(); Store.refresh(); } });
      } });
    });
    U.fill(panel, h('div', { class: 'grid grid-1-380' },
      card('Configurações', 'sistema', [form, h('div', { class: 'btn-row' }, save, btn('Descartar', 'btn-ghost', fill))]),
      h('div', { class: 'side-stack' }, card('Servidor', null, [
        h('div', { class: 'kv' }, h('span', { text: 'Versão' }), h('strong', { class: 'meta-versao', text: meta.versao || '—' })),
        h('div', { class: 'kv' }, h('span', { text: 'Uptime' }), h('strong', { class: 'meta-uptime', text: meta.uptime || '—' })),
        h('div', { class: 'kv' }, h('span', { text: 'Sistema' }), h('strong', { text: meta.os || '—' }))]),
      card('Segurança', 'senha do administrador', h('div', { class: 'btn-row' }, btn('Alterar senha', 'btn-secondary', trocarSenha))))));
  }
  function trocarSenha() {
    Modal.form({ title: 'Alterar senha', confirmText: 'Alterar', variant: 'warn',
      body: [U.field('Senha atual *', U.input('senha_atual', { type: 'password' })),
        U.field('Nova senha *', U.input('nova_senha', { type: 'password' }), 'mínimo 8 caracteres'),
        U.field('Confirmar nova senha *', U.input('confirmar', { type: 'password' })),
        h('p', { class: 'banner banner-warn', text: 'Todas as sessões serão encerradas e será preciso entrar de novo.' })],
      onConfirm: (b, close, button) => {
        const atual = U.val(b, 'senha_atual'); const nova = U.val(b, 'nova_senha');
        if (!atual) return refuse('Informe a senha atual');
        if (nova.length < 8) return refuse('A nova senha precisa ter no mínimo 8 caracteres');
        if (nova !== U.val(b, 'confirmar')) return refuse('A confirmação não confere');
        if (nova === atual) return refuse('A nova senha deve ser diferente da atual');
        U.run(button, () => API.alterarSenha({ senha_atual: atual, nova_senha: nova }), close, 'Alterando...').then((r) => {
          if (r.ok) { Modal.toast((r.value && r.value.message) || 'Senha alterada', 'success'); setTimeout(() => { window.location.href = '/login'; }, 2500); }
        });
      } });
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
        if (b.dataset.target === 'screen-principal') Store.refresh(() => { redrawSessions(); drawHealth(); });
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
    drawHealth();
    fillMeta();
  }
  async function init() {
    wireSidebar();
    // The client list is the longest read: it starts first.
    st.clientesPending = loadClientes();
    await Promise.all([readConfiguracoes(), readSessoes()]);
    fillMeta();
    drawPrincipal();
    drawAfiliados();
    await Promise.all([drawComercial(), drawFinanceiro()]);
    drawSistema();
    setInterval(poll, POLL_MS);
    setInterval(() => U.$$('.app-shell .sess-timer').forEach(tickOne), TICK_MS);
    // Máquinas: drawn last (adminMaquinas.js).
    if (window.AdminMaquinas) window.AdminMaquinas.draw();
    document.documentElement.dataset.ready = 'desktop';
  }

  window.AdminDesktop = {
    init: init, state: st, hooks: hooks,
    // The forms the mobile sheets share (same requests, same bodies, same checks).
    forms: { novoCliente, editarCliente, renovarCliente, excluirCliente, ativarCliente, novaRevenda, editarRevenda, excluirConta,
      novoRepresentante, editarRepresentante, formPlano, formPacote, excluirPlano, excluirPacote, loadPlanos, loadPacotes,
      loadClientes, trocarSenha, migResult, duracao, endSessions, vpnBody, ports, setSessoes, readSessoes, readConfiguracoes,
      aprovarRecarga, cancelarRecarga, confirmarPagamentoLoja },
  };
})();
