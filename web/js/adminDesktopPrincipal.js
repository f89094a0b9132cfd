// Principal screen of the admin desktop (#screen-principal): home and live sessions.
// Home: counters, traffic, health, recent sessions, top resellers; Sessões:
// the live sessions grouped by login with their details and actions.
'use strict';

AdminDesktop.define(function (D, U, h, st) {
  const { card, stat, chartColumn, btn, empty, pills, tabs, table, td, bar, timerEl, grupos, endSessions } = D.ui;

  const HOME_SESSIONS = 4;

  // ---------- Principal ----------
  function drawPrincipal() {
    tabs('principal', '#screen-principal', [['home', 'Home', drawHome], ['sessoes', 'Sessões', drawSessoesTab]]);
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
    traf.forEach((t) => chart.appendChild(chartColumn(t, max, true)));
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
            h('span', { text: U.conexoes(n) }))),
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

  return { name: 'principal', draw: drawPrincipal, drawHealth: drawHealth };
});
