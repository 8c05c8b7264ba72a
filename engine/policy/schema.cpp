#include "engine/policy/schema.h"

namespace qv::engine::policy {

// Held as text and read by the Cedar schema reader once per engine; the member order is fixed.
const std::string_view BUILTIN_CEDAR_SCHEMA = R"json({
  "": {
    "entityTypes": {
      "User": {
        "shape": {
          "type": "Record",
          "attributes": {
            "department": {
              "type": "String",
              "required": false
            },
            "level": {
              "type": "Long",
              "required": false
            },
            "role": {
              "type": "String",
              "required": false
            },
            "email": {
              "type": "String",
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Group": {
        "shape": {
          "type": "Record",
          "attributes": {
            "name": {
              "type": "String",
              "required": false
            },
            "description": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Role": {
        "shape": {
          "type": "Record",
          "attributes": {
            "name": {
              "type": "String",
              "required": false
            },
            "permissions": {
              "type": "Set",
              "element": {
                "type": "String"
              },
              "required": false
            }
          }
        }
      },
      "Agent": {
        "shape": {
          "type": "Record",
          "attributes": {
            "name": {
              "type": "String",
              "required": false
            },
            "provider": {
              "type": "String",
              "required": false
            },
            "model": {
              "type": "String",
              "required": false
            },
            "capabilities": {
              "type": "Set",
              "element": {
                "type": "String"
              },
              "required": false
            },
            "trust_level": {
              "type": "Long",
              "required": false
            },
            "owner": {
              "type": "String",
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            },
            "max_tokens": {
              "type": "Long",
              "required": false
            },
            "allowed_tools": {
              "type": "Set",
              "element": {
                "type": "String"
              },
              "required": false
            },
            "authority_class": {
              "type": "String",
              "required": true
            }
          }
        }
      },
      "Service": {
        "shape": {
          "type": "Record",
          "attributes": {
            "client_id": {
              "type": "String",
              "required": false
            },
            "service_name": {
              "type": "String",
              "required": false
            },
            "scopes": {
              "type": "Set",
              "element": {
                "type": "String"
              },
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            },
            "environment": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Bot": {
        "shape": {
          "type": "Record",
          "attributes": {
            "bot_type": {
              "type": "String",
              "required": false
            },
            "owner": {
              "type": "String",
              "required": false
            },
            "rate_limit": {
              "type": "Long",
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Resource": {
        "shape": {
          "type": "Record",
          "attributes": {
            "status": {
              "type": "String",
              "required": false
            },
            "owner": {
              "type": "String",
              "required": false
            },
            "type": {
              "type": "String",
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            },
            "classification": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Tool": {
        "shape": {
          "type": "Record",
          "attributes": {
            "name": {
              "type": "String",
              "required": false
            },
            "description": {
              "type": "String",
              "required": false
            },
            "category": {
              "type": "String",
              "required": false
            },
            "risk_level": {
              "type": "Long",
              "required": false
            },
            "requires_approval": {
              "type": "Boolean",
              "required": false
            },
            "allowed_principals": {
              "type": "Set",
              "element": {
                "type": "String"
              },
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "API": {
        "shape": {
          "type": "Record",
          "attributes": {
            "endpoint": {
              "type": "String",
              "required": false
            },
            "method": {
              "type": "String",
              "required": false
            },
            "service": {
              "type": "String",
              "required": false
            },
            "owner": {
              "type": "String",
              "required": false
            },
            "rate_limit": {
              "type": "Long",
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Document": {
        "shape": {
          "type": "Record",
          "attributes": {
            "name": {
              "type": "String",
              "required": false
            },
            "status": {
              "type": "String",
              "required": false
            },
            "owner": {
              "type": "String",
              "required": false
            },
            "type": {
              "type": "String",
              "required": false
            },
            "classification": {
              "type": "String",
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "File": {
        "shape": {
          "type": "Record",
          "attributes": {
            "path": {
              "type": "String",
              "required": false
            },
            "owner": {
              "type": "String",
              "required": false
            },
            "mime_type": {
              "type": "String",
              "required": false
            },
            "size": {
              "type": "Long",
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Database": {
        "shape": {
          "type": "Record",
          "attributes": {
            "name": {
              "type": "String",
              "required": false
            },
            "table": {
              "type": "String",
              "required": false
            },
            "owner": {
              "type": "String",
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Model": {
        "shape": {
          "type": "Record",
          "attributes": {
            "name": {
              "type": "String",
              "required": false
            },
            "provider": {
              "type": "String",
              "required": false
            },
            "version": {
              "type": "String",
              "required": false
            },
            "capabilities": {
              "type": "Set",
              "element": {
                "type": "String"
              },
              "required": false
            },
            "cost_tier": {
              "type": "Long",
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Memory": {
        "shape": {
          "type": "Record",
          "attributes": {
            "name": {
              "type": "String",
              "required": false
            },
            "type": {
              "type": "String",
              "required": false
            },
            "owner": {
              "type": "String",
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Conversation": {
        "shape": {
          "type": "Record",
          "attributes": {
            "owner": {
              "type": "String",
              "required": false
            },
            "participants": {
              "type": "Set",
              "element": {
                "type": "String"
              },
              "required": false
            },
            "status": {
              "type": "String",
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Prompt": {
        "shape": {
          "type": "Record",
          "attributes": {
            "name": {
              "type": "String",
              "required": false
            },
            "category": {
              "type": "String",
              "required": false
            },
            "owner": {
              "type": "String",
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Workflow": {
        "shape": {
          "type": "Record",
          "attributes": {
            "name": {
              "type": "String",
              "required": false
            },
            "owner": {
              "type": "String",
              "required": false
            },
            "status": {
              "type": "String",
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Secret": {
        "shape": {
          "type": "Record",
          "attributes": {
            "name": {
              "type": "String",
              "required": false
            },
            "type": {
              "type": "String",
              "required": false
            },
            "owner": {
              "type": "String",
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Webhook": {
        "shape": {
          "type": "Record",
          "attributes": {
            "url": {
              "type": "String",
              "required": false
            },
            "owner": {
              "type": "String",
              "required": false
            },
            "events": {
              "type": "Set",
              "element": {
                "type": "String"
              },
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Photo": {
        "shape": {
          "type": "Record",
          "attributes": {
            "status": {
              "type": "String",
              "required": false
            },
            "owner": {
              "type": "String",
              "required": false
            },
            "album": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Album": {
        "shape": {
          "type": "Record",
          "attributes": {
            "name": {
              "type": "String",
              "required": false
            },
            "owner": {
              "type": "String",
              "required": false
            }
          }
        }
      },
      "Connect": {
        "shape": {
          "type": "Record",
          "attributes": {
            "host": {
              "type": "String",
              "required": true
            },
            "port": {
              "type": "Long",
              "required": true
            },
            "scheme": {
              "type": "String",
              "required": false
            },
            "resolved_ip": {
              "type": "String",
              "required": false
            },
            "is_ip_literal": {
              "type": "Boolean",
              "required": false
            }
          }
        }
      },
      "Intent": {
        "shape": {
          "type": "Record",
          "attributes": {
            "objective": {
              "type": "String",
              "required": true
            },
            "category": {
              "type": "String",
              "required": true
            },
            "risk_level": {
              "type": "Long",
              "required": false
            },
            "justification": {
              "type": "String",
              "required": false
            },
            "parent_intent_id": {
              "type": "String",
              "required": false
            },
            "human_approved": {
              "type": "Boolean",
              "required": false
            },
            "approved_by": {
              "type": "String",
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            },
            "expected_actions": {
              "type": "Set",
              "element": {
                "type": "String"
              },
              "required": false
            },
            "expected_resources": {
              "type": "Set",
              "element": {
                "type": "String"
              },
              "required": false
            }
          }
        }
      },
      "IntentCategory": {
        "shape": {
          "type": "Record",
          "attributes": {
            "name": {
              "type": "String",
              "required": true
            },
            "description": {
              "type": "String",
              "required": false
            },
            "max_risk_level": {
              "type": "Long",
              "required": false
            },
            "requires_justification": {
              "type": "Boolean",
              "required": false
            },
            "requires_approval": {
              "type": "Boolean",
              "required": false
            },
            "allowed_actions": {
              "type": "Set",
              "element": {
                "type": "String"
              },
              "required": false
            },
            "allowed_resources": {
              "type": "Set",
              "element": {
                "type": "String"
              },
              "required": false
            },
            "tenant_id": {
              "type": "String",
              "required": false
            }
          }
        }
      }
    },
    "actions": {
      "create": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Group",
            "Role",
            "Agent",
            "Service",
            "Bot"
          ],
          "resourceTypes": [
            "Resource",
            "Document",
            "File",
            "Database",
            "Memory",
            "Conversation",
            "Prompt",
            "Workflow",
            "Webhook"
          ]
        }
      },
      "read": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Group",
            "Role",
            "Agent",
            "Service",
            "Bot"
          ],
          "resourceTypes": [
            "Resource",
            "Tool",
            "API",
            "Document",
            "File",
            "Database",
            "Model",
            "Memory",
            "Conversation",
            "Prompt",
            "Workflow",
            "Secret",
            "Webhook",
            "Photo",
            "Album"
          ]
        }
      },
      "update": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Group",
            "Role",
            "Agent",
            "Service",
            "Bot"
          ],
          "resourceTypes": [
            "Resource",
            "Document",
            "File",
            "Database",
            "Memory",
            "Conversation",
            "Prompt",
            "Workflow",
            "Webhook"
          ]
        }
      },
      "delete": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Group",
            "Role",
            "Agent",
            "Service"
          ],
          "resourceTypes": [
            "Resource",
            "Tool",
            "Document",
            "File",
            "Database",
            "Memory",
            "Conversation",
            "Prompt",
            "Workflow",
            "Webhook",
            "Photo",
            "Album"
          ]
        }
      },
      "write": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Group",
            "Role",
            "Agent",
            "Service",
            "Bot"
          ],
          "resourceTypes": [
            "Resource",
            "Document",
            "File",
            "Database",
            "Memory",
            "Photo",
            "Album"
          ]
        }
      },
      "execute": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Agent",
            "Service",
            "Bot"
          ],
          "resourceTypes": [
            "Tool",
            "API",
            "Workflow",
            "Resource"
          ]
        }
      },
      "invoke": {
        "appliesTo": {
          "principalTypes": [
            "Agent",
            "Service",
            "Bot"
          ],
          "resourceTypes": [
            "Tool",
            "API",
            "Webhook",
            "Workflow"
          ]
        }
      },
      "tunnel": {
        "appliesTo": {
          "principalTypes": [
            "Agent",
            "Service",
            "Bot"
          ],
          "resourceTypes": [
            "Connect"
          ]
        }
      },
      "list": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Agent",
            "Service",
            "Bot"
          ],
          "resourceTypes": [
            "Resource",
            "Tool",
            "API",
            "Document",
            "File",
            "Database",
            "Model",
            "Memory",
            "Conversation",
            "Prompt",
            "Workflow"
          ]
        }
      },
      "search": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Agent",
            "Service",
            "Bot"
          ],
          "resourceTypes": [
            "Resource",
            "Document",
            "File",
            "Database",
            "Memory",
            "Conversation"
          ]
        }
      },
      "chat": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Agent",
            "Service"
          ],
          "resourceTypes": [
            "Model",
            "Conversation",
            "Agent"
          ]
        }
      },
      "generate": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Agent",
            "Service"
          ],
          "resourceTypes": [
            "Model",
            "Prompt"
          ]
        }
      },
      "embed": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Agent",
            "Service"
          ],
          "resourceTypes": [
            "Model",
            "Document",
            "Memory"
          ]
        }
      },
      "summarize": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Agent",
            "Service"
          ],
          "resourceTypes": [
            "Document",
            "Conversation",
            "Model"
          ]
        }
      },
      "analyze": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Agent",
            "Service"
          ],
          "resourceTypes": [
            "Document",
            "Database",
            "Model",
            "Conversation"
          ]
        }
      },
      "stream": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Agent",
            "Service"
          ],
          "resourceTypes": [
            "Model",
            "API",
            "Conversation"
          ]
        }
      },
      "subscribe": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Agent",
            "Service",
            "Bot"
          ],
          "resourceTypes": [
            "Webhook",
            "Conversation",
            "Workflow"
          ]
        }
      },
      "approve": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Group",
            "Role",
            "Agent",
            "Service"
          ],
          "resourceTypes": [
            "Resource",
            "Document",
            "Workflow",
            "Photo",
            "Album"
          ]
        }
      },
      "review": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Group",
            "Role",
            "Agent",
            "Service"
          ],
          "resourceTypes": [
            "Resource",
            "Document",
            "Workflow",
            "Photo",
            "Album"
          ]
        }
      },
      "use": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Agent",
            "Service",
            "Bot"
          ],
          "resourceTypes": [
            "Secret",
            "API",
            "Model"
          ]
        }
      },
      "declare_intent": {
        "appliesTo": {
          "principalTypes": [
            "Agent",
            "Service",
            "Bot"
          ],
          "resourceTypes": [
            "Intent",
            "IntentCategory"
          ]
        }
      },
      "delegate_intent": {
        "appliesTo": {
          "principalTypes": [
            "Agent",
            "Service"
          ],
          "resourceTypes": [
            "Intent",
            "Agent"
          ]
        }
      },
      "escalate_intent": {
        "appliesTo": {
          "principalTypes": [
            "Agent",
            "Service",
            "Bot"
          ],
          "resourceTypes": [
            "Intent",
            "User"
          ]
        }
      },
      "approve_intent": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Group",
            "Role"
          ],
          "resourceTypes": [
            "Intent"
          ]
        }
      },
      "revoke_intent": {
        "appliesTo": {
          "principalTypes": [
            "User",
            "Agent",
            "Service"
          ],
          "resourceTypes": [
            "Intent"
          ]
        }
      },
      "execute_with_intent": {
        "appliesTo": {
          "principalTypes": [
            "Agent",
            "Service",
            "Bot"
          ],
          "resourceTypes": [
            "Tool",
            "API",
            "Resource",
            "Document",
            "Database",
            "Model"
          ]
        }
      }
    }
  }
})json";

}  // namespace qv::engine::policy
