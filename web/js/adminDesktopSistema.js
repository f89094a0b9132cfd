// Sistema screen of the admin desktop (#screen-sistema): the VPN settings, the
// UDP-gateway mode, CheckUser, the import from the previous installation,
// the system settings and the administrator's password.
'use strict';

AdminDesktop.define(function (D, U, h, st) {
  const { card, btn, empty, tabs, table, td, refuse, readConfiguracoes } = D.ui;

  const { MIGRATION_POLL_MS } = AdminShell.timing;

  // ---------- Sistema ----------
  function drawSistema() {
    tabs('sistema', '#screen-sistema', [['vpn', 'VPN', drawVPN], ['migracao', 'Migração', drawMigracao], ['config', 'Configurações', drawConfig]]);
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
        U.field('Nova senha *', U.input('nova_senha', { type: 'password' }), 'mínimo ' + PanelKit.SENHA_MINIMA.admin + ' caracteres'),
        U.field('Confirmar nova senha *', U.input('confirmar', { type: 'password' })),
        h('p', { class: 'banner banner-warn', text: 'Todas as sessões serão encerradas e será preciso entrar de novo.' })],
      onConfirm: (b, close, button) => {
        const atual = U.val(b, 'senha_atual'); const nova = U.val(b, 'nova_senha');
        if (!atual) return refuse('Informe a senha atual');
        if (nova.length < PanelKit.SENHA_MINIMA.admin) return refuse('A nova senha precisa ter no mínimo ' + PanelKit.SENHA_MINIMA.admin + ' caracteres');
        if (nova !== U.val(b, 'confirmar')) return refuse('A confirmação não confere');
        if (nova === atual) return refuse('A nova senha deve ser diferente da atual');
        U.run(button, () => API.alterarSenha({ senha_atual: atual, nova_senha: nova }), close, 'Alterando...').then((r) => {
          if (r.ok) { Modal.toast((r.value && r.value.message) || 'Senha alterada', 'success'); setTimeout(PanelKit.toLogin, 2500); }
        });
      } });
  }

  return { name: 'sistema', draw: drawSistema, forms: { trocarSenha, migResult, duracao, vpnBody, ports } };
});
