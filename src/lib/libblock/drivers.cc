// The list of drivers beyond the layer's own. A new driver adds one line
// here and its target in the top CMakeLists.txt.
#include "libblock/drivers.h"

#include "libblock/block.h"
#include "libblock/block_drivers.h"

void bd_install_drivers() {
    bd_add_builtin(&bdrv_vdi);
    bd_add_builtin(&bdrv_vmdk2);
    bd_add_builtin(&bdrv_qzi);
    bd_add_builtin(&bdrv_qzz);
    bd_add_builtin(&bdrv_curl, bdrv_curl_global_init, bdrv_curl_global_exit);
    bd_add_builtin(&bdrv_smif, bdrv_smif_global_init, bdrv_smif_global_exit);
    bd_add_builtin(&bdrv_aff4);
    bd_add_builtin(&bdrv_qzsd, bdrv_qzsd_global_init);
    bd_add_builtin(&bdrv_split);
}
