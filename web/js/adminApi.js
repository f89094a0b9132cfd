// Request layer of the admin page (API): the admin API's operations over the
// kit's request function (session cookie, JSON in and out, 401 to /login).
'use strict';

(function () {
  // Every call goes through the kit's request function; the answer is decoded
  // only when it says it is JSON. The password change answers its own 401
  // with "erro" (own401); the guard's 401 ends the page's session.
  function send(method, path, body, opts) {
    return PanelKit.request(method, path, body, Object.assign({ jsonType: true }, opts));
  }

  function query(path, params) {
    if (!params) return path;
    const q = new URLSearchParams();
    Object.keys(params).forEach((k) => {
      if (params[k] !== undefined && params[k] !== null && params[k] !== '') q.set(k, String(params[k]));
    });
    const s = q.toString();
    return s ? path + '?' + s : path;
  }

  const enc = encodeURIComponent;

  const API = {
    request: send,
    get: (p) => send('GET', p),
    post: (p, b) => send('POST', p, b === undefined ? {} : b),
    put: (p, b) => send('PUT', p, b === undefined ? {} : b),
    delete: (p) => send('DELETE', p),

    // Accounts
    listarClientes: () => send('GET', '/api/admin/clientes'),
    obterCliente: (id) => send('GET', '/api/admin/clientes/' + enc(id)),
    criarCliente: (b) => send('POST', '/api/admin/clientes', b),
    atualizarCliente: (id, b) => send('PUT', '/api/admin/clientes/' + enc(id), b),
    deletarCliente: (id) => send('DELETE', '/api/admin/clientes/' + enc(id)),
    listarRevendas: () => send('GET', '/api/admin/revendas'),
    obterRevenda: (id) => send('GET', '/api/admin/revendas/' + enc(id)),
    criarRevenda: (b) => send('POST', '/api/admin/revendas', b),
    atualizarRevenda: (id, b) => send('PUT', '/api/admin/revendas/' + enc(id), b),
    deletarRevenda: (id) => send('DELETE', '/api/admin/revendas/' + enc(id)),
    listarRepresentantes: (params) => send('GET', query('/api/admin/representantes', params)),
    obterRepresentante: (id) => send('GET', '/api/admin/representantes/' + enc(id)),
    criarRepresentante: (b) => send('POST', '/api/admin/representantes', b),
    atualizarRepresentante: (id, b) => send('PUT', '/api/admin/representantes/' + enc(id), b),
    deletarRepresentante: (id) => send('DELETE', '/api/admin/representantes/' + enc(id)),

    // Plans, packages, orders
    listarPlanos: () => send('GET', '/api/admin/planos'),
    criarPlano: (b) => send('POST', '/api/admin/planos', b),
    atualizarPlano: (id, b) => send('PUT', '/api/admin/planos/' + enc(id), b),
    excluirPlano: (id) => send('DELETE', '/api/admin/planos/' + enc(id)),
    definirPrecoPlano: (id, preco) => send('POST', '/api/admin/planos/' + enc(id) + '/preco', { preco: preco }),
    listarPacotes: () => send('GET', '/api/admin/pacotes'),
    criarPacote: (b) => send('POST', '/api/admin/pacotes', b),
    atualizarPacote: (id, b) => send('PUT', '/api/admin/pacotes/' + enc(id), b),
    excluirPacote: (id) => send('DELETE', '/api/admin/pacotes/' + enc(id)),
    listarPedidos: () => send('GET', '/api/admin/pedidos'),
    aprovarPedido: (id) => send('PUT', '/api/admin/pedidos/' + enc(id) + '/aprovar', {}),
    cancelarPedido: (id) => send('PUT', '/api/admin/pedidos/' + enc(id) + '/cancelar', {}),
    listarPedidosPublicos: () => send('GET', '/api/admin/pedidos-publicos'),
    obterPedidoPublico: (id) => send('GET', '/api/admin/pedidos-publicos/' + enc(id)),
    listarPedidosPlanos: (status) => send('GET', query('/api/admin/pedidos-planos', { status: status })),
    confirmarPagamentoLoja: (id) => send('POST', '/api/financeiro/webhook/proprio', { pedido_id: id }),

    // Sessions, settings, password, logs
    listarSessoes: () => send('GET', '/api/admin/sessoes'),
    encerrarSessao: (id) => send('DELETE', '/api/admin/sessoes/' + enc(id)),
    listarConfiguracoes: () => send('GET', '/api/admin/configuracoes'),
    // With "nova_senha" the settings carry the own password change (checked first, all or nothing).
    salvarConfiguracoes: (b) => send('PUT', '/api/admin/configuracoes', b, b && 'nova_senha' in b ? { own401: true } : undefined),
    alterarSenha: (b) => send('PUT', '/api/admin/perfil/senha', b, { own401: true }),
    listarAuditoria: (params) => send('GET', query('/api/admin/auditoria', params)),
    listarWebhooks: (params) => send('GET', query('/api/admin/webhooks', params)),

    // System, VPN, CheckUser
    saude: () => send('GET', '/api/sistema/saude'),
    info: () => send('GET', '/api/sistema/info'),
    getVPNConfig: () => send('GET', '/api/admin/vpn/config'),
    saveVPNConfig: (b) => send('PUT', '/api/admin/vpn/config', b),
    getUDPGWMode: () => send('GET', '/api/admin/udpgw/mode'),
    setUDPGWMode: (mode) => send('PUT', '/api/admin/udpgw/mode', { udpgw_mode: mode }),
    checkUserStatus: () => send('GET', '/api/admin/checkuser/status'),
    checkUserStart: (porta) => send('POST', '/api/admin/checkuser/start', { porta: porta }),
    checkUserStop: () => send('POST', '/api/admin/checkuser/stop', {}),

    // Import
    executarMigracaoAsync: () => send('POST', '/api/admin/migracao/executar', {}),
    executarMigracaoSync: () => send('POST', '/api/admin/migracao/executar?modo=sync', {}),
    statusMigracao: () => send('GET', '/api/admin/migracao/status'),

    // Finance
    getCarteira: () => send('GET', '/api/financeiro/carteira'),
    listarPagamentosFinanceiro: (limit) => send('GET', query('/api/financeiro/pagamentos', { limit: limit })),
    listarInadimplentes: () => send('GET', '/api/financeiro/inadimplentes'),

    // Cluster
    listarMaquinas: () => send('GET', '/api/admin/maquinas'),
    adicionarMaquina: (b) => send('POST', '/api/admin/maquinas', b),
    atualizarMaquina: (id, b) => send('PUT', '/api/admin/maquinas/' + enc(id), b),
    removerMaquina: (id) => send('DELETE', '/api/admin/maquinas/' + enc(id)),
    sincronizarMaquina: (id) => send('POST', '/api/admin/maquinas/' + enc(id) + '/sync', {}),
    setCargaMaquina: (id, b) => send('PUT', '/api/admin/maquinas/' + enc(id) + '/carga', typeof b === 'object' ? b : { carga_limite: b }),
    listarEventosMaquinas: (params) => send('GET', query('/api/admin/maquinas/eventos', params)),
    initCluster: (b) => send('POST', '/api/admin/maquinas/init', b),
    initNode: (b) => send('POST', '/api/cluster/init/node', b),
    getMetricsCluster: () => send('GET', '/api/cluster/metrics'),
  };

  window.API = API;
})();
